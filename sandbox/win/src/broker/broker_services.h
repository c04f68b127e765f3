// The broker side of the sandbox as the main library sees it, and the
// interfaces the main library implements for it. Every table here crosses
// the module boundary, so the slot order is fixed and no virtual destructor
// is declared (another compiler's ABI gives it one slot, ours two); the
// slot the order names has the deleting destructor's shape instead.
#ifndef SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_H_
#define SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_H_

#include <windows.h>

#include <cstddef>

#include "base/location.h"
#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/config/launch_config.h"
#include "sandbox/win/src/config/policy_diagnostic.h"

namespace sandbox {

// A unit of work handed to the delegate, which runs it once and then
// destroys it.
class BrokerTask {
 public:
  virtual void Run() = 0;                                          // slot 0
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;  // slot 1

 protected:
  ~BrokerTask() = default;
};

class BrokerDelegate {
 public:
  // Runs TASK on a worker, then REPLY on the caller's sequence; takes both.
  virtual void PostTaskAndReply(const base::Location* from_here, BrokerTask* task,
                                BrokerTask* reply) = 0;  // slot 0
  // On the worker, right before a child is created.
  virtual void BeforeTargetProcessCreateOnCreationThread() = 0;        // slot 1
  virtual void OnCreateThreadActionCreateFailure(DWORD error) = 0;     // slot 2
  virtual void OnCreateThreadActionDuplicateFailure(DWORD error) = 0;  // slot 3
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;      // slot 4

 protected:
  ~BrokerDelegate() = default;
};

// Called on the "BrokerEvent" thread.
class TargetEventObserver {
 public:
  // A process joined a tracked job, or one tried to exceed its process limit.
  virtual void OnProcessJoinedOrLimited(DWORD process_id) = 0;     // slot 0
  virtual void OnProcessExited(DWORD process_id) = 0;              // slot 1
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;  // slot 2

 protected:
  ~TargetEventObserver() = default;
};

// Runs once per launch. PROCESS_INFO is empty on failure; on success the
// handles pass to the callee and the main thread is still suspended.
class SpawnCallback {
 public:
  virtual void OnSpawned(const PROCESS_INFORMATION* process_info, DWORD last_error,
                         SandboxResult result) = 0;                // slot 0
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;  // slot 1

 protected:
  ~SpawnCallback() = default;
};

// The diagnostics of the running children; the receiver owns it.
class PolicyDiagnosticList {
 public:
  virtual SandboxPolicyDiagnostic* const* begin() = 0;             // slot 0
  virtual SandboxPolicyDiagnostic* const* end() = 0;               // slot 1
  virtual size_t size() = 0;                                       // slot 2
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;  // slot 3

 protected:
  ~PolicyDiagnosticList() = default;
};

// Called on the "BrokerEvent" thread.
class PolicyDiagnosticsReceiver {
 public:
  virtual void ReceiveDiagnostics(PolicyDiagnosticList* list) = 0;  // slot 0 (takes LIST)
  virtual void OnError(SandboxResult error) = 0;                    // slot 1
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;   // slot 2

 protected:
  ~PolicyDiagnosticsReceiver() = default;
};

class BrokerServices {
 public:
  virtual SandboxResult Init(BrokerDelegate* delegate) = 0;  // slot 0
  virtual SandboxResult InitWithObserver(BrokerDelegate* delegate,
                                         TargetEventObserver* observer) = 0;  // slot 1
  virtual SandboxResult CreatePrivateDesktop(DesktopChoice desktop) = 0;      // slot 2
  virtual void CloseDesktops() = 0;                                           // slot 3
  // The returned text lives until the next call on this thread.
  virtual const wchar_t* DesktopName(DesktopChoice desktop) = 0;  // slot 4
  virtual LaunchPolicy* NewPolicyWithTag(const char* tag) = 0;    // slot 5
  virtual LaunchPolicy* NewPolicy() = 0;                          // slot 6
  virtual void SpawnTargetAsync(const wchar_t* command_line, LaunchPolicy* policy,
                                SpawnCallback* callback) = 0;                         // slot 7
  virtual SandboxResult CollectDiagnostics(PolicyDiagnosticsReceiver* receiver) = 0;  // slot 8
  virtual void SetStartupMitigations(MitigationSet flags) = 0;                        // slot 9
  virtual bool TightenMitigations(MitigationSet flags) = 0;                           // slot 10
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;                     // slot 11

 protected:
  ~BrokerServices() = default;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_H_
