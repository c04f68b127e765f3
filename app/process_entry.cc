/*
 * Chooses a process's road by its type and carries the main library road through to the exit code.
 * Any type other than the two handler types, the browser's empty one included, takes that road.
 * There the browser may first wait for its parent, then a running browser may take over the
 * command line, and only if none does is the library entered.
 */
#include "app/process_entry.h"

#include <memory>
#include <optional>
#include <vector>

#include "app/crash_roads.h"
#include "app/main_dll_loader_win.h"
#include "app/running_instance_win.h"
#include "app/strata_elf.h"
#include "base/at_exit.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"
#include "base/win/object_type.h"
#include "base/win/scoped_handle.h"

namespace app {
namespace {

int RunMainLibraryRoad(HINSTANCE instance, base::CommandLine* command_line,
                       const std::string& process_type) {
  const int64_t exe_entry_ticks = base::MonotonicMicroseconds();
  SignalStrataElf();
  auto exit_manager = std::make_unique<base::AtExitManager>();

  // Comes before the switch check below: the wait removes its own switch, so a browser started
  // with that switch alone still counts as having none.
  if (process_type.empty()) WaitForParentIfRequested(command_line);

  std::optional<RunningInstanceNotification> notification;
  if (ShouldAttemptRunningInstanceNotification(*command_line)) notification.emplace();

  auto loader = std::make_unique<MainDllLoader>();
  const bool prepared = loader->Prepare();
  // The main library is entered only once no running browser took over.
  if (notification && notification->Wait()) {
    loader.reset();
    exit_manager.reset();
    return 0;
  }
  const int exit_code =
      prepared ? loader->Run(instance, exe_entry_ticks) : kMainDllLoadFailedExitCode;
  loader.reset();

  // Utility processes skip the at-exit callbacks.
  if (process_type == kUtilityProcessType) ::TerminateProcess(::GetCurrentProcess(), exit_code);

  exit_manager.reset();
  return exit_code;
}

}  // namespace

bool ShouldAttemptRunningInstanceNotification(const base::CommandLine& command_line) {
  const auto& switches = command_line.GetSwitches();
  // Child processes are ruled out here too, since --type is itself a switch.
  return switches.empty() ||
         (switches.size() == 1 && switches.begin()->first == "profile-directory");
}

std::optional<uint32_t> ParseParentHandleValue(std::wstring_view text) {
  if (!text.empty() && text[0] == L'+') text.remove_prefix(1);
  return base::DecimalToUint32(text);
}

bool IsProcessHandle(HANDLE handle) { return base::win::IsObjectOfType(handle, L"Process"); }

void WaitForParentIfRequested(base::CommandLine* command_line) {
  if (!command_line->HasSwitch("wait-for-parent-handle")) return;
  // Read before the switch is removed, as the value goes with it.
  const std::wstring value = command_line->GetSwitchValueNative("wait-for-parent-handle");
  // Neither later steps nor the main library may see it.
  command_line->RemoveSwitch("wait-for-parent-handle");
  const auto handle_value = ParseParentHandleValue(value);
  if (!handle_value || *handle_value == 0) return;
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(*handle_value));
  // Something that is not a process is neither waited on nor taken over.
  if (!IsProcessHandle(handle)) return;
  // Takes ownership only after the type check; the handle is closed on return, whether the parent
  // ended or the limit ran out.
  base::win::ScopedHandle parent(handle);
  ::WaitForSingleObject(parent.Get(), kParentWaitMilliseconds);
}

int RunProcessRoad(HINSTANCE instance, base::CommandLine* command_line,
                   const std::string& process_type) {
  // The comparison is exact, so "Kestrel-Handler" falls through to the main library road.
  if (process_type == kCrashHandlerProcessType) return RunCrashHandlerRoad(*command_line);
  if (process_type == kFallbackHandlerProcessType) return RunFallbackHandlerRoad(*command_line);
  return RunMainLibraryRoad(instance, command_line, process_type);
}

}  // namespace app
