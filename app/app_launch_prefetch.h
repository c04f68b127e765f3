// The "/prefetch:N" argument that selects the system's launch-prefetch
// profile for each kind of child process.
#ifndef APP_APP_LAUNCH_PREFETCH_H_
#define APP_APP_LAUNCH_PREFETCH_H_

#include <string>

namespace app {

// Kinds 1 to 13; kind 0 (the browser process) has no argument and is fatal.
constexpr int kPrefetchKindFallbackCrashHandler = 4;

std::wstring GetPrefetchArgument(int process_kind);

}  // namespace app

#endif  // APP_APP_LAUNCH_PREFETCH_H_
