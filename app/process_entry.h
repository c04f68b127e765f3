// The roads a process of orvane-browser takes once start-up is done.
#ifndef APP_PROCESS_ENTRY_H_
#define APP_PROCESS_ENTRY_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_line.h"

namespace app {

inline constexpr char kCrashHandlerProcessType[] = "kestrel-handler";
inline constexpr char kFallbackHandlerProcessType[] = "fallback-handler";
inline constexpr char kUtilityProcessType[] = "utility";
inline constexpr DWORD kParentWaitMilliseconds = 60000;

// No switch at all, or only `profile-directory`: arguments do not count.
bool ShouldAttemptRunningInstanceNotification(const base::CommandLine& command_line);

// Unsigned 32-bit decimal, optional leading "+", no white space, no "-".
std::optional<uint32_t> ParseParentHandleValue(std::wstring_view text);

// Whether HANDLE names a kernel object of type "Process".
bool IsProcessHandle(HANDLE handle);

// Browser process only: removes `wait-for-parent-handle` and waits for that
// process to exit, for at most a minute.
void WaitForParentIfRequested(base::CommandLine* command_line);

// The whole process after start-up: picks the road from the process type.
int RunProcessRoad(HINSTANCE instance, base::CommandLine* command_line,
                   const std::string& process_type);

}  // namespace app

#endif  // APP_PROCESS_ENTRY_H_
