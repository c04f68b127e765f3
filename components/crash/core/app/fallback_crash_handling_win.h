// The crash handler's last way out: when it crashes itself, a filter starts
// this executable again as the fallback crash handler, which dumps it.
#ifndef COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLING_WIN_H_
#define COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLING_WIN_H_

#include <windows.h>

#include <string_view>

#include "base/command_line.h"

namespace crash_reporter {

// Installs the fallback filter for a crash handler started with
// COMMAND_LINE, which must name a database. PREFETCH_ARGUMENT is the launch
// prefetch argument of the fallback handler ("/prefetch:7"). False when the
// filter cannot be installed; fatal when the launcher cannot be prepared.
bool SetupFallbackCrashHandling(const base::CommandLine& command_line,
                                std::wstring_view prefetch_argument);

namespace internal {

// The filter's verdict once the fallback handler has ended with EXIT_CODE
// (or could not start, with a system error): execution never continues, and
// the code is logged. 0 means the handler was dumped and is being ended.
LONG FilterVerdictForFallbackHandlerExit(DWORD exit_code);

}  // namespace internal

}  // namespace crash_reporter

#endif  // COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLING_WIN_H_
