// A named thread that runs a message loop of posted tasks until stopped.
// The loop waits on an I/O completion port, so the thread may also serve
// overlapped I/O later.
#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <windows.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "base/location.h"
#include "base/task/task_runner.h"
#include "base/win/scoped_handle.h"

namespace base {

class Thread : private SingleThreadTaskRunner {
 public:
  enum class MessagePumpType { kDefault, kIO };
  struct Options {
    MessagePumpType message_pump_type = MessagePumpType::kDefault;
    size_t stack_size = 0;  // 0: the executable's default
  };

  explicit Thread(std::string name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops and joins the thread.
  ~Thread();

  bool Start() { return StartWithOptions(Options()); }
  bool StartWithOptions(const Options& options);
  // Lets the tasks posted so far run, then ends the loop and joins the
  // thread. Returns at once when the thread is not running.
  void Stop();
  bool IsRunning() const;

  // Valid while the thread object lives.
  SingleThreadTaskRunner* task_runner() { return this; }
  const std::string& thread_name() const { return name_; }
  // 0 when the thread is not running.
  DWORD GetThreadId() const;

 private:
  struct PendingTask {
    Location posted_from;
    OnceClosure task;
  };

  bool PostTask(const Location& from_here, OnceClosure task) override;
  bool RunsTasksInCurrentSequence() const override;

  static DWORD WINAPI ThreadMain(void* self);
  void Run();

  const std::string name_;
  win::ScopedHandle port_;
  win::ScopedHandle thread_;
  DWORD thread_id_ = 0;
  mutable std::mutex lock_;
  std::deque<PendingTask> queue_;
  bool accepting_ = false;
  bool quit_ = false;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
