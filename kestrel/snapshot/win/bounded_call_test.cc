#include "kestrel/snapshot/win/bounded_call.h"

#include <atomic>
#include <memory>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace kestrel {
namespace {

TEST(CallWithinTest, WorkThatReturnsIsDoneAndItsResultIsThere) {
  auto result = std::make_shared<int>(0);
  EXPECT_EQ(CallWithin(60000, [result] { *result = 42; }), BoundedCallResult::kDone);
  EXPECT_EQ(*result, 42);
  // The thread let go of its copy before it ended.
  EXPECT_EQ(result.use_count(), 1);
}

// Work that blocks until released: the caller goes on after the time-out, and
// the work, once released, still ends and frees what it owns.
TEST(CallWithinTest, WorkThatBlocksTimesOutAndEndsOnItsOwnLater) {
  base::win::ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(release.is_valid());
  HANDLE event = release.Get();
  auto state = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> watch = state;

  const ULONGLONG start = ::GetTickCount64();
  EXPECT_EQ(CallWithin(200,
                       [state, event] {
                         ::WaitForSingleObject(event, INFINITE);
                         *state = true;
                       }),
            BoundedCallResult::kTimedOut);
  EXPECT_GE(::GetTickCount64() - start, 190u);
  EXPECT_FALSE(*state);
  state.reset();
  EXPECT_FALSE(watch.expired());  // the blocked work still owns it

  ASSERT_TRUE(::SetEvent(event));
  for (int i = 0; i < 600 && !watch.expired(); ++i) ::Sleep(50);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kestrel
