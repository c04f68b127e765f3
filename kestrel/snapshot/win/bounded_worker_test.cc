#include "kestrel/snapshot/win/bounded_worker.h"

#include <atomic>
#include <memory>

#include "gtest/gtest.h"

namespace kestrel {
namespace {

TEST(BoundedWorkerTest, WorkThatReturnsIsDoneOnOneHelperAndLetsGoOfWhatItOwns) {
  BoundedWorker worker;
  DWORD helper = 0;
  for (int i = 0; i < 3; ++i) {
    auto result = std::make_shared<DWORD>(0);
    EXPECT_EQ(worker.Run(60000, [result] { *result = ::GetCurrentThreadId(); }),
              BoundedCallResult::kDone);
    ASSERT_NE(*result, 0u);
    EXPECT_NE(*result, ::GetCurrentThreadId());
    if (i == 0) helper = *result;
    EXPECT_EQ(*result, helper) << "a helper thread for each piece of work";
    EXPECT_EQ(result.use_count(), 1);
  }
}

// Work that blocks until released: the caller goes on after the time-out,
// the next piece runs on a new helper, and the blocked work, once released,
// still ends and frees what it owns.
TEST(BoundedWorkerTest, WorkThatBlocksTimesOutAndEndsOnItsOwnLater) {
  base::win::ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(release.is_valid());
  HANDLE event = release.Get();
  auto state = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> watch = state;
  BoundedWorker worker;

  const ULONGLONG start = ::GetTickCount64();
  EXPECT_EQ(worker.Run(200,
                       [state, event] {
                         ::WaitForSingleObject(event, INFINITE);
                         *state = true;
                       }),
            BoundedCallResult::kTimedOut);
  EXPECT_GE(::GetTickCount64() - start, 190u);
  EXPECT_FALSE(*state);
  state.reset();
  EXPECT_FALSE(watch.expired());  // the blocked work still owns it

  auto after = std::make_shared<int>(0);
  EXPECT_EQ(worker.Run(60000, [after] { *after = 7; }), BoundedCallResult::kDone);
  EXPECT_EQ(*after, 7);

  ASSERT_TRUE(::SetEvent(event));
  for (int i = 0; i < 600 && !watch.expired(); ++i) ::Sleep(50);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kestrel
