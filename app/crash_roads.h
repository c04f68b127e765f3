// The crash-handler and fallback-handler roads of the executable.
#ifndef APP_CRASH_ROADS_H_
#define APP_CRASH_ROADS_H_

#include "base/command_line.h"

namespace app {

int RunCrashHandlerRoad(const base::CommandLine& command_line);
int RunFallbackHandlerRoad(const base::CommandLine& command_line);

}  // namespace app

#endif  // APP_CRASH_ROADS_H_
