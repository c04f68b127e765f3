#include "app/crash_roads.h"

#include "base/logging.h"

namespace app {

// The crash handler and the fallback crash handler are not part of this
// build yet: both roads fail plainly instead of pretending to serve.
int RunCrashHandlerRoad(const base::CommandLine&) {
  LOG(ERROR) << "The crash handler is not built into this executable";
  return 1;
}

int RunFallbackHandlerRoad(const base::CommandLine&) {
  LOG(ERROR) << "The fallback crash handler is not built into this executable";
  return 1;
}

}  // namespace app
