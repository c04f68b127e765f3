// The root of one child's dispatcher tree: answers the two ping calls itself
// and hands every other tag to the sub-dispatcher that serves it.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_TOP_LEVEL_DISPATCHER_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_TOP_LEVEL_DISPATCHER_H_

#include <memory>

#include "sandbox/win/src/common/ipc_dispatcher.h"

namespace sandbox {

class BrokerDelegate;
class ConfigBase;

class TopLevelDispatcher final : public Dispatcher {
 public:
  // CONFIG must be frozen; CONFIG and DELEGATE outlive the dispatcher.
  TopLevelDispatcher(ConfigBase* config, BrokerDelegate* delegate);
  ~TopLevelDispatcher() override;

  BoundHandler FindHandler(const IpcCallSignature& signature) override;
  bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) override;

  // The sub-dispatcher of TAG; null when the child does not use it.
  Dispatcher* TargetOf(IpcTag tag) const;

 private:
  static bool Ping1(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool Ping2(Dispatcher* self, RequestContext* context, IpcArgs* args);

  std::unique_ptr<Dispatcher> filesystem_;
  std::unique_ptr<Dispatcher> process_thread_;
  std::unique_ptr<Dispatcher> win32k_lockdown_;
  std::unique_ptr<Dispatcher> section_;
  Dispatcher* ipc_targets_[kMaxServiceCount] = {};
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_TOP_LEVEL_DISPATCHER_H_
