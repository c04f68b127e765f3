// The executable's delay-load failure hook: outside the browser process a
// system DLL that cannot be loaded ends the process with a crash dump that
// names the library; the browser process handles the runtime's exception.
#ifndef APP_DELAY_LOAD_FAILURE_SUPPORT_H_
#define APP_DELAY_LOAD_FAILURE_SUPPORT_H_

#include <windows.h>
#include <delayimp.h>

namespace app {

// Called once at start-up in the browser process.
void DisableDelayLoadFailureHooksForMainExecutable();

FARPROC WINAPI HandleDelayLoadFailure(unsigned reason, DelayLoadInfo* info);

// While alive, failures on this thread return 0 instead of crashing; nests.
class ScopedDelayLoadFailureTolerance {
 public:
  ScopedDelayLoadFailureTolerance();
  ScopedDelayLoadFailureTolerance(const ScopedDelayLoadFailureTolerance&) = delete;
  ScopedDelayLoadFailureTolerance& operator=(const ScopedDelayLoadFailureTolerance&) = delete;
  ~ScopedDelayLoadFailureTolerance();

 private:
  bool previous_;
};

}  // namespace app

#endif  // APP_DELAY_LOAD_FAILURE_SUPPORT_H_
