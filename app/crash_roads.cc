#include "app/crash_roads.h"

#include <memory>

#include "app/exit_code_watcher_win.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/handler/handler_main.h"
#include "kestrel/util/initial_client_data.h"

namespace app {

int RunCrashHandlerRoad(const base::CommandLine& command_line) {
  // Fallback crash handling for the handler itself joins here once built.
  std::unique_ptr<ExitCodeWatcher> watcher;
  if (!command_line.HasSwitch("no-periodic-tasks") &&
      command_line.HasSwitch("initial-client-data")) {
    kestrel::InitialClientData client_data;
    if (client_data.InitializeFromString(command_line.GetSwitchValueASCII("initial-client-data"))) {
      HANDLE duplicate = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), client_data.client_process(),
                            ::GetCurrentProcess(), &duplicate, PROCESS_QUERY_INFORMATION, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
        watcher = std::make_unique<ExitCodeWatcher>();
        if (watcher->Initialize(base::win::ScopedHandle(duplicate))) watcher->StartWatching();
      }
    }
  }
  const int status = kestrel::RunAsKestrelHandler(
      command_line, command_line.GetSwitchValuePath("user-data-dir"), "type", "user-data-dir");
  // A failed handler must not wait for the browser to end.
  if (status != 0 && watcher) watcher->StopWatching();
  watcher.reset();
  return status;
}

int RunFallbackHandlerRoad(const base::CommandLine&) {
  LOG(ERROR) << "The fallback crash handler is not built into this executable";
  return 1;
}

}  // namespace app
