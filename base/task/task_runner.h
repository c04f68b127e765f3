// Something that runs posted tasks, in order, on one thread.
#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include <functional>

#include "base/location.h"

namespace base {

using OnceClosure = std::function<void()>;

class SingleThreadTaskRunner {
 public:
  // False when the task will never run (the thread is not running or stopping).
  virtual bool PostTask(const Location& from_here, OnceClosure task) = 0;
  virtual bool RunsTasksInCurrentSequence() const = 0;

 protected:
  ~SingleThreadTaskRunner() = default;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
