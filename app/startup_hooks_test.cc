/*
 * Runs each start-up hook in a child process, since both are expected to end it, and checks the
 * exit code.
 */
#include "app/startup_hooks.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <absl/base/internal/raw_logging.h>

#include "base/allocator/oom_reservation.h"

namespace app {
namespace {

// The first call gives up the 1 MiB reservation and returns 1; the second finds none left. Exit
// code 2 marks a missing retry.
TEST(StartupHooksDeathTest, NoMemoryRetriesOnceThenEndsAsOutOfMemory) {
  EXPECT_EXIT(
      {
        base::allocator::ReserveAddressSpaceForOom(1 << 20);
        if (OnNoMemory(123) != 1) ::ExitProcess(2);
        OnNoMemory(123);
      },
      testing::ExitedWithCode(static_cast<int>(0xE0000008)), "");
}

TEST(StartupHooksDeathTest, AbseilFatalBecomesNotreachedAtAbseilsLocation) {
  EXPECT_EXIT(
      {
        InstallAbseilAbortHook();
        ABSL_RAW_LOG(FATAL, "raw %s", "failure");
      },
      testing::ExitedWithCode(static_cast<int>(0x80000003)),
      "startup_hooks_test.cc:\\d+\\] NOTREACHED hit. raw failure");
}

}  // namespace
}  // namespace app
