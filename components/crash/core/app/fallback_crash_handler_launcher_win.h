// Everything the crash handler needs to start the fallback crash handler from
// its crashing thread, prepared at start-up so that the crash path only
// writes a thread id, copies two pointers and creates a process.
#ifndef COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLER_LAUNCHER_WIN_H_
#define COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLER_LAUNCHER_WIN_H_

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/command_line.h"
#include "base/win/scoped_attribute_list.h"
#include "base/win/scoped_handle.h"

namespace crash_reporter {

class FallbackCrashHandlerLauncher {
 public:
  FallbackCrashHandlerLauncher();
  FallbackCrashHandlerLauncher(const FallbackCrashHandlerLauncher&) = delete;
  FallbackCrashHandlerLauncher& operator=(const FallbackCrashHandlerLauncher&) = delete;
  ~FallbackCrashHandlerLauncher();

  // PROGRAM is the fallback handler's command line so far.
  bool Initialize(const base::CommandLine& program, const std::filesystem::path& database);

  // Starts the fallback handler for the crash described by EXCEPTION_POINTERS
  // on the calling thread and waits for it: its exit code, or the system
  // error when it could not be started.
  DWORD LaunchAndWaitForHandler(EXCEPTION_POINTERS* exception_pointers);

  const wchar_t* command_line_for_testing() const { return command_line_.data(); }

 private:
  // The fallback handler reads this copy from our memory.
  EXCEPTION_POINTERS exception_pointers_ = {};
  base::win::ScopedHandle self_process_handle_;
  // The one handle the fallback handler inherits; the attribute list points here.
  HANDLE inherited_handle_ = nullptr;
  base::win::ScopedAttributeList attribute_list_;
  STARTUPINFOEXW startup_info_ = {};
  // The command line up to " --thread=", then room for the thread id.
  std::vector<wchar_t> command_line_;
  size_t thread_id_offset_ = 0;
};

}  // namespace crash_reporter

#endif  // COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLER_LAUNCHER_WIN_H_
