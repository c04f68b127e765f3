/*
 * Waits on one completion port for control messages and job messages and tells them apart by the
 * completion key. A new tracker arrives as a pointer and joins the list the loop owns; its job's
 * messages carry that same pointer as their key, and the tracker is destroyed when the job reports
 * that it is empty. Leaving the loop destroys the remaining trackers, which ends their jobs, and
 * then the observer.
 */
#include "sandbox/win/src/broker/job_tracker.h"

#include <algorithm>
#include <list>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/broker/broker_services.h"
#include "sandbox/win/src/config/policy_diagnostic.h"

namespace sandbox {
namespace {

// The raw pointers give begin and end a contiguous range, while the parallel array of owners keeps
// the objects alive. The destructor is private, so the list is deleted through
// ScalarDeletingDestructor with the lowest flag bit set.
class DiagnosticList final : public PolicyDiagnosticList {
 public:
  DiagnosticList() = default;
  DiagnosticList(const DiagnosticList&) = delete;
  DiagnosticList& operator=(const DiagnosticList&) = delete;

  void Add(std::unique_ptr<PolicyDiagnostic> diagnostic) {
    owned_.push_back(std::move(diagnostic));
    items_.push_back(owned_.back().get());
  }

  SandboxPolicyDiagnostic* const* begin() override { return items_.data(); }
  SandboxPolicyDiagnostic* const* end() override { return items_.data() + items_.size(); }
  size_t size() override { return items_.size(); }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~DiagnosticList() = default;

  std::vector<std::unique_ptr<PolicyDiagnostic>> owned_;
  std::vector<SandboxPolicyDiagnostic*> items_;
};

// Job messages use the overlapped slot for a process id, so it must not be dereferenced.
DWORD ProcessIdOf(OVERLAPPED* overlapped) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(overlapped));
}

}  // namespace

JobTracker::JobTracker(std::unique_ptr<SandboxPolicyBase> policy_in,
                       std::unique_ptr<JobObject> job_in, std::unique_ptr<TargetProcess> target_in,
                       DWORD process_id_in)
    : policy(std::move(policy_in)),
      job(std::move(job_in)),
      target(std::move(target_in)),
      process_id(process_id_in) {}

JobTracker::~JobTracker() {
  if (job && job->IsValid()) ::TerminateJobObject(job->GetHandle(), 0);
  target.reset();
}

DWORD RunJobEventLoop(HANDLE port, TargetEventObserver* observer) {
  std::list<std::unique_ptr<JobTracker>> trackers;
  DWORD exit_code = 1;
  for (;;) {
    DWORD event = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // A failed wait leaves exit_code at its initial 1.
    if (!::GetQueuedCompletionStatus(port, &event, &key, &overlapped, INFINITE)) break;

    if (key == THREAD_CTRL_NEW_JOB_TRACKER) {
      trackers.emplace_back(reinterpret_cast<JobTracker*>(overlapped));
      continue;
    }
    if (key == THREAD_CTRL_COLLECT_DIAGNOSTICS) {
      auto* receiver = reinterpret_cast<PolicyDiagnosticsReceiver*>(overlapped);
      auto* list = new DiagnosticList();
      for (const std::unique_ptr<JobTracker>& tracker : trackers) {
        if (!tracker->policy) continue;
        list->Add(std::make_unique<PolicyDiagnostic>(
            TakePolicySnapshot(*tracker->policy, tracker->process_id)));
      }
      // The loop keeps no pointer to the list and does not free it; the receiver gets it and is
      // itself destroyed right after the call.
      receiver->ReceiveDiagnostics(list);
      receiver->ScalarDeletingDestructor(1);
      continue;
    }
    if (key == THREAD_CTRL_EXIT) {
      exit_code = 0;
      break;
    }
    // Keys 1 to 3 were handled above; 0 and 4 cannot be a tracker's address.
    CHECK(key != 0 && key != 4) << "unexpected control message " << key;

    // Only an address until it is found in the list: the tracker may be gone already, so nothing
    // is read through it before that.
    auto* const tracker = reinterpret_cast<JobTracker*>(key);
    const auto found = std::find_if(trackers.begin(), trackers.end(),
                                    [&](const auto& entry) { return entry.get() == tracker; });
    if (found == trackers.end()) {
      // A job whose tracker is gone may still report; only the end of one
      // that was never tracked is a broken invariant.
      CHECK(static_cast<int>(event) != 4);
      continue;
    }
    switch (event) {
      case JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT:
      case JOB_OBJECT_MSG_NEW_PROCESS:
        if (observer) observer->OnProcessJoinedOrLimited(ProcessIdOf(overlapped));
        break;
      case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO:
        // Destroys the tracker, so the pointer must not be used after this.
        trackers.remove_if([&](const auto& entry) { return entry.get() == tracker; });
        break;
      // One process over its limit ends the whole job, and that process is reported as exited at
      // once. The tracker stays until the job reports itself empty.
      case JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT:
        ::TerminateJobObject(tracker->job->GetHandle(), kJobMemoryLimitExitCode);
        [[fallthrough]];
      case JOB_OBJECT_MSG_EXIT_PROCESS:
      case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS:
        if (observer) observer->OnProcessExited(ProcessIdOf(overlapped));
        break;
      default:
        CHECK(false) << "unexpected job message " << event;
    }
  }
  trackers.clear();
  if (observer) observer->ScalarDeletingDestructor(1);
  return exit_code;
}

}  // namespace sandbox
