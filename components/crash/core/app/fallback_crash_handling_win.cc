/*
 * Arranges for a crash of this process to be dumped by a new instance of the same executable.
 * SetupFallbackCrashHandling() builds that instance's command line, prepares a launcher and
 * installs a process-wide exception filter. On an unhandled exception the filter reaches the
 * launcher through a global pointer, waits for the new instance and turns its exit code into a
 * verdict.
 */
#include "components/crash/core/app/fallback_crash_handling_win.h"

#include <memory>

#include "base/logging.h"
#include "components/crash/core/app/fallback_crash_handler_launcher_win.h"

namespace crash_reporter {
namespace {

// Set once at start-up and kept for the life of the process.
FallbackCrashHandlerLauncher* g_fallback_crash_handler_launcher = nullptr;

LONG WINAPI FallbackUnhandledExceptionFilter(EXCEPTION_POINTERS* exception_pointers) {
  if (!g_fallback_crash_handler_launcher) return EXCEPTION_CONTINUE_SEARCH;
  return internal::FilterVerdictForFallbackHandlerExit(
      g_fallback_crash_handler_launcher->LaunchAndWaitForHandler(exception_pointers));
}

}  // namespace

bool SetupFallbackCrashHandling(const base::CommandLine& command_line,
                                std::wstring_view prefetch_argument) {
  // Only the program path is taken over; the switches needed by the new instance are added one by
  // one.
  base::CommandLine fallback_command_line(command_line.GetProgram());
  fallback_command_line.AppendSwitchASCII("type", "fallback-handler");
  if (command_line.HasSwitch("test-child-process")) {
    fallback_command_line.AppendSwitchNative(
        "test-child-process", command_line.GetSwitchValueNative("test-child-process"));
  }
  fallback_command_line.AppendArgNative(prefetch_argument);

  const base::FilePath database = command_line.GetSwitchValuePath("database");
  CHECK(!database.empty());

  auto launcher = std::make_unique<FallbackCrashHandlerLauncher>();
  CHECK(launcher->Initialize(fallback_command_line, database));

  using SetFilterFunction = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
  const auto set_filter = reinterpret_cast<SetFilterFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetUnhandledExceptionFilter")));
  // The launcher is freed on this way out, and the global pointer stays null.
  if (!set_filter) return false;

  // The pointer is set before the filter is installed, so a crash right afterwards finds it. The
  // launcher is never deleted, since a crash can come at any time.
  g_fallback_crash_handler_launcher = launcher.release();
  set_filter(&FallbackUnhandledExceptionFilter);
  return true;
}

namespace internal {

LONG FilterVerdictForFallbackHandlerExit(DWORD exit_code) {
  // TerminateProcess does not wait for the process to end, so 0 can still be seen here before this
  // process is gone.
  if (exit_code == 0) return EXCEPTION_CONTINUE_SEARCH;
  LOG(ERROR) << "fallback crash handler failed with " << exit_code;
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace internal

}  // namespace crash_reporter
