// Image sections the child may map are decided in the child from its rules
// (a constant section handle); the broker only installs the interception.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_SECTION_DISPATCHER_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_SECTION_DISPATCHER_H_

#include "sandbox/win/src/common/ipc_dispatcher.h"

namespace sandbox {

class SectionDispatcher final : public Dispatcher {
 public:
  bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) override;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_SECTION_DISPATCHER_H_
