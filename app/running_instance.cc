#include "app/running_instance.h"

namespace app {

// No running-instance search is built yet: every browser process starts itself.
bool NotifyRunningInstanceIfAny(const base::CommandLine&) { return false; }

}  // namespace app
