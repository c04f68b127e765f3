// Plays a crash handler that has set up fallback crash handling, and, started
// again with --type=fallback-handler, the fallback handler itself (as the
// real executable does). The value of --test-child-process is the channel.
//   --crash=null-write      crashes right after the set-up
//   --crash=wait            sets --ready-event and waits to be crashed from outside
#include <windows.h>

#include "base/command_line.h"
#include "base/strings/string_util.h"
#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "components/crash/core/app/executable_version_details_win.h"
#include "components/crash/core/app/fallback_crash_handler_win.h"
#include "components/crash/core/app/fallback_crash_handling_win.h"

namespace {

int* volatile g_null = nullptr;

}  // namespace

int wmain() {
  const base::CommandLine command_line = base::CommandLine::FromString(::GetCommandLineW());
  if (command_line.GetSwitchValueASCII("type") == "fallback-handler") {
    const std::wstring exe_file = base::win::GetModulePath(nullptr);
    if (exe_file.empty()) return 100;
    const auto details = crash_reporter::GetExecutableVersionDetails(
        exe_file, command_line.GetSwitchValueNative("test-child-process"), false);
    return crash_reporter::RunAsFallbackCrashHandler(
        command_line, base::WideToUTF8(details.product_name), base::WideToUTF8(details.version),
        base::WideToUTF8(details.channel_name));
  }

  if (!crash_reporter::SetupFallbackCrashHandling(command_line, L"/prefetch:7")) return 101;
  const std::string crash = command_line.GetSwitchValueASCII("crash");
  if (crash == "null-write") *g_null = 0;
  if (crash == "wait") {
    const base::win::ScopedHandle ready(::OpenEventW(
        EVENT_MODIFY_STATE, FALSE, command_line.GetSwitchValueNative("ready-event").c_str()));
    if (!ready.is_valid()) return 102;
    ::SetEvent(ready.Get());
  }
  ::Sleep(INFINITE);
  return 0;
}
