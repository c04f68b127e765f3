// The "BrokerEvent" thread: it owns one tracker per launched child and
// follows the child's job through the broker's completion port until the job
// has no process left.
#ifndef SANDBOX_WIN_SRC_BROKER_JOB_TRACKER_H_
#define SANDBOX_WIN_SRC_BROKER_JOB_TRACKER_H_

#include <windows.h>

#include <memory>

#include "sandbox/win/src/broker/job_object.h"
#include "sandbox/win/src/broker/target_process.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"

namespace sandbox {

class TargetEventObserver;

// Completion keys of the control messages; a job's key is its tracker's
// address, always larger.
constexpr ULONG_PTR THREAD_CTRL_NEW_JOB_TRACKER = 1;
constexpr ULONG_PTR THREAD_CTRL_COLLECT_DIAGNOSTICS = 2;
constexpr ULONG_PTR THREAD_CTRL_EXIT = 3;

// The exit code of every process of a job that went over its memory limit.
constexpr DWORD kJobMemoryLimitExitCode = 7012;

// One launched child: its policy with the job and the target process the
// launch made for it.
struct JobTracker {
  JobTracker(std::unique_ptr<SandboxPolicyBase> policy, std::unique_ptr<JobObject> job,
             std::unique_ptr<TargetProcess> target, DWORD process_id);
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;
  // Ends whatever still runs in the job (exit code 0), then lets go of the
  // target process, the job and the policy.
  ~JobTracker();

  std::unique_ptr<SandboxPolicyBase> policy;
  std::unique_ptr<JobObject> job;
  std::unique_ptr<TargetProcess> target;
  const DWORD process_id;
};

// Runs the thread's loop on PORT; returns the thread's exit code (0 after
// THREAD_CTRL_EXIT, 1 when the port fails). Takes OBSERVER, which may be null.
DWORD RunJobEventLoop(HANDLE port, TargetEventObserver* observer);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_JOB_TRACKER_H_
