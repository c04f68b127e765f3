// A thread that calls its delegate's DoWork after an initial delay, then again
// each time a work interval passes or DoWorkNow is called, until stopped.
#ifndef KESTREL_UTIL_THREAD_WORKER_THREAD_H_
#define KESTREL_UTIL_THREAD_WORKER_THREAD_H_

#include <windows.h>

#include <atomic>
#include <limits>

#include "base/win/scoped_handle.h"

namespace kestrel {

class WorkerThread {
 public:
  // Waits of this many seconds never time out.
  static constexpr double kIndefiniteWait = std::numeric_limits<double>::infinity();

  class Delegate {
   public:
    // Runs on the worker thread; `thread` is the worker calling it.
    virtual void DoWork(const WorkerThread* thread) = 0;

   protected:
    ~Delegate() = default;
  };

  // A WORK_INTERVAL of kIndefiniteWait waits for DoWorkNow between passes. DELEGATE is borrowed and
  // must outlive the thread.
  WorkerThread(double work_interval, Delegate* delegate);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Stops the thread if it runs.
  ~WorkerThread();

  // INITIAL_DELAY in seconds: 0 or less runs the first pass at once,
  // kIndefiniteWait waits for DoWorkNow. False if the thread cannot start.
  bool Start(double initial_delay);
  // Returns once the current pass, if any, has ended and the thread is gone.
  void Stop();
  // Starts a pass as soon as the current one, if any, has ended.
  void DoWorkNow();
  bool is_running() const { return running_.load(); }

 private:
  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  // Waits on the semaphore for up to SECONDS; 0 or less does not wait.
  void Wait(double seconds);

  const double work_interval_;
  Delegate* const delegate_;
  double initial_delay_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> do_work_now_{false};
  base::win::ScopedHandle semaphore_;
  base::win::ScopedHandle thread_;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_THREAD_WORKER_THREAD_H_
