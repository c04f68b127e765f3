/*
 * Pins the argument for each of the 13 kinds and checks that a kind outside the table ends the
 * process.
 */
#include "app/app_launch_prefetch.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(AppLaunchPrefetchTest, EveryKindHasItsProfile) {
  const wchar_t* expected[] = {L"/prefetch:5", L"/prefetch:8", L"/prefetch:4", L"/prefetch:7",
                               L"/prefetch:2", L"/prefetch:2", L"/prefetch:8", L"/prefetch:3",
                               L"/prefetch:1", L"/prefetch:8", L"/prefetch:3", L"/prefetch:8",
                               L"/prefetch:8"};
  for (int kind = 1; kind <= 13; ++kind) {
    EXPECT_EQ(GetPrefetchArgument(kind), expected[kind - 1]) << "kind " << kind;
  }
  // Only the fourth entry is 7, so renumbering the constant alone fails here.
  EXPECT_EQ(GetPrefetchArgument(kPrefetchKindFallbackCrashHandler), L"/prefetch:7");
}

// 0 and 14 are the nearest values on either side of the accepted range.
TEST(AppLaunchPrefetchDeathTest, BrowserKindAndUnknownKindsStopTheProcess) {
  EXPECT_DEATH(GetPrefetchArgument(0), "NOTREACHED hit. ");
  EXPECT_DEATH(GetPrefetchArgument(14), "NOTREACHED hit. ");
}

}  // namespace
}  // namespace app
