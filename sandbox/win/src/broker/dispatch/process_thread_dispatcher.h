// The brokered thread and token calls, which every child may make.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_PROCESS_THREAD_DISPATCHER_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_PROCESS_THREAD_DISPATCHER_H_

#include "sandbox/win/src/common/ipc_dispatcher.h"

namespace sandbox {

class BrokerDelegate;

class ProcessThreadDispatcher final : public Dispatcher {
 public:
  // DELEGATE (may be null) hears of failed thread creations.
  explicit ProcessThreadDispatcher(BrokerDelegate* delegate);

  // Its interceptions are always installed, never through this path.
  bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) override;

 private:
  static bool NtOpenThread(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool NtOpenProcessTokenEx(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool CreateThread(Dispatcher* self, RequestContext* context, IpcArgs* args);

  BrokerDelegate* const delegate_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_PROCESS_THREAD_DISPATCHER_H_
