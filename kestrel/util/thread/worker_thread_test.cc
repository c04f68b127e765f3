#include "kestrel/util/thread/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrel {
namespace {

using std::chrono::steady_clock;

// Counts passes and lets a test wait for the Nth, or hold a pass open.
class CountingDelegate final : public WorkerThread::Delegate {
 public:
  void DoWork(const WorkerThread* /*thread*/) override {
    std::unique_lock<std::mutex> lock(lock_);
    ++passes_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
  }
  bool WaitForPasses(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return passes_ >= count; });
  }
  int passes() {
    std::lock_guard<std::mutex> lock(lock_);
    return passes_;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(lock_);
    hold_ = hold;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int passes_ = 0;
  bool hold_ = false;
};

TEST(WorkerThreadTest, DelaysAndIntervals) {
  {
    // No initial delay: the first pass runs at once; the interval repeats it.
    CountingDelegate delegate;
    WorkerThread thread(0.05, &delegate);
    ASSERT_TRUE(thread.Start(0));
    EXPECT_TRUE(thread.is_running());
    EXPECT_TRUE(delegate.WaitForPasses(3));
    thread.Stop();
    EXPECT_FALSE(thread.is_running());
    const int passes = delegate.passes();
    // Stopped means no more passes.
    EXPECT_FALSE(delegate.WaitForPasses(passes + 1, std::chrono::milliseconds(150)));
  }
  {
    // An indefinite delay and interval: passes only on request; Stop ends the
    // initial wait without a pass.
    CountingDelegate delegate;
    WorkerThread thread(WorkerThread::kIndefiniteWait, &delegate);
    ASSERT_TRUE(thread.Start(WorkerThread::kIndefiniteWait));
    EXPECT_FALSE(delegate.WaitForPasses(1, std::chrono::milliseconds(100)));
    thread.DoWorkNow();
    EXPECT_TRUE(delegate.WaitForPasses(1));
    thread.DoWorkNow();
    EXPECT_TRUE(delegate.WaitForPasses(2));
    thread.Stop();
    EXPECT_EQ(delegate.passes(), 2);
  }
  {
    CountingDelegate delegate;
    WorkerThread thread(WorkerThread::kIndefiniteWait, &delegate);
    ASSERT_TRUE(thread.Start(WorkerThread::kIndefiniteWait));
    thread.Stop();
    EXPECT_EQ(delegate.passes(), 0);
    // A request made while stopped does not carry over into the next run.
    thread.DoWorkNow();
    ASSERT_TRUE(thread.Start(WorkerThread::kIndefiniteWait));
    EXPECT_FALSE(delegate.WaitForPasses(1, std::chrono::milliseconds(100)));
    thread.DoWorkNow();
    EXPECT_TRUE(delegate.WaitForPasses(1));
  }
  {
    // A long initial delay cut short by DoWorkNow.
    CountingDelegate delegate;
    WorkerThread thread(WorkerThread::kIndefiniteWait, &delegate);
    const auto start = steady_clock::now();
    ASSERT_TRUE(thread.Start(600));
    thread.DoWorkNow();
    EXPECT_TRUE(delegate.WaitForPasses(1));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(WorkerThreadTest, StopWaitsForTheCurrentPass) {
  CountingDelegate delegate;
  delegate.Hold(true);
  WorkerThread thread(WorkerThread::kIndefiniteWait, &delegate);
  ASSERT_TRUE(thread.Start(0));
  ASSERT_TRUE(delegate.WaitForPasses(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    thread.Stop();
    stopped = true;
  });
  EXPECT_FALSE(delegate.WaitForPasses(2, std::chrono::milliseconds(100)));
  EXPECT_FALSE(stopped);
  delegate.Hold(false);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(delegate.passes(), 1);
}

}  // namespace
}  // namespace kestrel
