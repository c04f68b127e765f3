// The broker's interception setup of one suspended child: the dispatchers'
// interceptions for the child's rules, the modules to unload, the ones every
// child gets, then everything written into the child.
#ifndef SANDBOX_WIN_SRC_BROKER_CHILD_INTERCEPTION_SETUP_H_
#define SANDBOX_WIN_SRC_BROKER_CHILD_INTERCEPTION_SETUP_H_

#include <windows.h>

#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

class ConfigBase;
class Dispatcher;
class InterceptionPlan;
class TargetProcess;

// Fills PLAN for a child of CONFIG; the install is left to the caller.
SandboxResult PlanChildInterceptions(Dispatcher& dispatcher, ConfigBase& config,
                                     InterceptionPlan* plan);

// The whole setup. The child must be suspended and run this executable at
// the broker's base. A Windows error goes to *LAST_ERROR.
SandboxResult SetupChildInterceptions(Dispatcher& dispatcher, ConfigBase& config,
                                      TargetProcess& target, DWORD* last_error);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_CHILD_INTERCEPTION_SETUP_H_
