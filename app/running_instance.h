// Hands this process's command line to a browser already running with the
// same profile.
#ifndef APP_RUNNING_INSTANCE_H_
#define APP_RUNNING_INSTANCE_H_

#include "base/command_line.h"

namespace app {

// True when a running browser took the command line; this process then exits.
bool NotifyRunningInstanceIfAny(const base::CommandLine& command_line);

}  // namespace app

#endif  // APP_RUNNING_INSTANCE_H_
