/*
 * Calls the delay-load failure hook directly with hand-built failure records and checks its
 * outcomes: a fatal log message, an out-of-memory exit, or a null return that leaves the failure
 * to the runtime. Which one follows depends on the error code, on a thread-local tolerance flag
 * and on a process-wide browser flag that has no reset.
 */
#include "app/delay_load_failure_support.h"

#include <gtest/gtest.h>

namespace app {
namespace {

DelayLoadInfo FailureFor(const char* dll, DWORD error) {
  DelayLoadInfo info = {};
  info.cb = sizeof(info);
  info.szDll = dll;
  info.dwLastError = error;
  return info;
}

// The 39 in the pattern is the constant the hook passes to the log message, not the line of the
// call.
TEST(DelayLoadFailureDeathTest, ChildProcessStopsWithNotreached) {
  DelayLoadInfo info = FailureFor("WINMM.dll", ERROR_MOD_NOT_FOUND);
  EXPECT_EXIT(HandleDelayLoadFailure(dliFailLoadLib, &info),
              testing::ExitedWithCode(static_cast<int>(0x80000003)),
              "delay_load_failure_support.cc:39\\] NOTREACHED hit. ");
}

// The hook tests for the commit limit before it looks at the tolerance flag, so the scope cannot
// turn this failure into a null return.
TEST(DelayLoadFailureDeathTest, OutOfCommitEndsAsOutOfMemoryEvenWhenTolerated) {
  DelayLoadInfo info = FailureFor("WINMM.dll", ERROR_COMMITMENT_LIMIT);
  EXPECT_EXIT(
      {
        ScopedDelayLoadFailureTolerance tolerance;
        HandleDelayLoadFailure(dliFailLoadLib, &info);
      },
      testing::ExitedWithCode(static_cast<int>(0xE0000008)), "");
}

TEST(DelayLoadFailureTest, ToleranceNestsAndIsRestored) {
  DelayLoadInfo info = FailureFor("dbghelp.dll", ERROR_MOD_NOT_FOUND);
  {
    ScopedDelayLoadFailureTolerance outer;
    {
      ScopedDelayLoadFailureTolerance inner;
      EXPECT_EQ(HandleDelayLoadFailure(dliFailLoadLib, &info), nullptr);
    }
    // The inner scope put back the value it had saved, which was true; clearing the flag instead
    // would end the process here.
    EXPECT_EQ(HandleDelayLoadFailure(dliFailGetProc, &info), nullptr);
  }
  EXPECT_DEATH(HandleDelayLoadFailure(dliFailLoadLib, &info), "NOTREACHED hit. ");
}

// Sets the process-wide flag, so it must not share a process with the death
// tests above; death tests run in fresh processes.
TEST(DelayLoadFailureTest, BrowserProcessLeavesFailuresToTheRuntime) {
  DisableDelayLoadFailureHooksForMainExecutable();
  // The error that stops a child even under tolerance: the browser flag is tested before it.
  DelayLoadInfo info = FailureFor("WINMM.dll", ERROR_COMMITMENT_LIMIT);
  EXPECT_EQ(HandleDelayLoadFailure(dliFailLoadLib, &info), nullptr);
}

}  // namespace
}  // namespace app
