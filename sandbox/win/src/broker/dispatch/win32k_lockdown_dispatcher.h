// The gdi32 and user32 entry points a child without win32k calls fakes
// itself; the broker serves none of them.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_WIN32K_LOCKDOWN_DISPATCHER_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_WIN32K_LOCKDOWN_DISPATCHER_H_

#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/config/process_mitigations.h"

namespace sandbox {

class Win32kLockdownDispatcher final : public Dispatcher {
 public:
  // MITIGATIONS: the child's creation mitigations.
  explicit Win32kLockdownDispatcher(MitigationSet mitigations) : mitigations_(mitigations) {}
  bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) override;

 private:
  const MitigationSet mitigations_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_WIN32K_LOCKDOWN_DISPATCHER_H_
