// orvane-browser: every process of the browser starts here and takes one of
// three roads (main library, crash handler, fallback crash handler).
#include <windows.h>

#include "app/delay_load_failure_support.h"
#include "app/install_details.h"
#include "app/process_entry.h"
#include "app/startup_hooks.h"
#include "app/strata_elf.h"
#include "base/command_line.h"
#include "base/win/module_path.h"
#include "sandbox/policy/sandbox_type.h"

namespace {

void SetCurrentDirectoryToExecutableDirectory() {
  std::wstring directory = base::win::GetModulePath(nullptr);
  if (directory.empty()) return;
  directory.resize(directory.find_last_of(L'\\') + 1);
  ::SetCurrentDirectoryW(directory.c_str());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  if (IsBrowserProcess()) SetCurrentDirectoryToExecutableDirectory();
  app::InstallDetails::SetForProcess(GetInstallDetailsPayload());
  SignalInitializeCrashReporting();
  if (IsBrowserProcess()) app::DisableDelayLoadFailureHooksForMainExecutable();
  app::InstallOutOfMemoryHandler();
  app::InstallAbseilAbortHook();

  base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  const std::optional<std::string> process_type = sandbox::policy::ReadProcessType(*command_line);
  // The empty type is the browser's, the most trusted road: a type that
  // cannot be read takes none.
  if (!process_type) sandbox::policy::StopForUnknownConfiguration(*command_line);
  return app::RunProcessRoad(instance, command_line, *process_type);
}
