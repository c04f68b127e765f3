#include "testing/strata_standin/sandboxed_child.h"

#include <windows.h>

#include <string>

#include "base/command_line.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/target/target_services.h"
#include "testing/standin_support.h"

namespace standin {
namespace {

constexpr DWORD kWaitLimitMs = 60000;

// Call straight after the failing API call: any call in between may overwrite the thread's last
// error.
std::string Refused() { return "refused:" + std::to_string(::GetLastError()); }

// An append-only record file held open from the start.
class Record {
 public:
  // An empty path leaves the handle invalid, and Line then drops its text. OPEN_ALWAYS keeps
  // earlier content, and append access alone puts each write at the end of the file.
  explicit Record(const std::wstring& path) {
    if (path.empty()) return;
    file_.Set(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  // Each line goes out in its own WriteFile with no buffer in the process, so lines already
  // recorded survive if a later step ends the child.
  void Line(const std::string& text) {
    if (!file_.is_valid()) return;
    const std::string line = text + "\n";
    DWORD written = 0;
    ::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  base::win::ScopedHandle file_;
};

const char* ExportedState() {
  using IsSandboxedFn = bool (*)();
  auto exported = reinterpret_cast<IsSandboxedFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  if (!exported) return "missing";
  return exported() ? "1" : "0";
}

std::string State(sandbox::TargetServices* target) {
  return std::to_string(static_cast<int>(target->State()));
}

// Opens the event afresh and closes it on return, so the calls before and after lowering each get
// their own access check. The event is never signalled here.
std::string TryEvent(const std::wstring& name) {
  base::win::ScopedHandle event(
      ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()));
  return event.is_valid() ? "opened" : Refused();
}

// "failed" means the event could not be opened, which is itself subject to the token in force at
// the time.
std::string Wait(const std::wstring& name) {
  base::win::ScopedHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  if (!event.is_valid()) return "failed";
  return ::WaitForSingleObject(event.get(), kWaitLimitMs) == WAIT_OBJECT_0 ? "signalled"
                                                                           : "timeout";
}

constexpr char kWrittenLine[] = "written by a sandboxed child\n";

std::string OpenProcessTokenOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return Refused();
  base::win::ScopedHandle token(raw);
  return "opened";
}

// A real handle to this process, taken while the token still allows it. The
// broker stands in only for the pseudo handle, so through this one the
// system's own answer shows.
base::win::ScopedHandle OwnProcessHandle() {
  HANDLE raw = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &raw,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return base::win::ScopedHandle();
  }
  return base::win::ScopedHandle(raw);
}

// PATH may be a file or a pipe: both are opened through CreateFileW.
std::string WriteTo(const std::wstring& path, DWORD disposition) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return Refused();
  DWORD written = 0;
  // Leaves out the terminating null: the array has 30 bytes, so 29 are written.
  const DWORD size = sizeof(kWrittenLine) - 1;
  if (!::WriteFile(file.get(), kWrittenLine, size, &written, nullptr) || written != size)
    return "write_failed:" + std::to_string(::GetLastError());
  return "written";
}

int RunChild(sandbox::TargetServices* target, const base::CommandLine& command_line,
             Record& record) {
  record.Line(std::string("child exported=") + ExportedState() + " state=" + State(target));
  // The line after the call is recorded only if GetDelegateData returns; exit code 1 then sets
  // this apart from a normal run, which returns 0.
  if (command_line.HasSwitch("standin-sandbox-delegate-before-init")) {
    target->GetDelegateData();
    record.Line("delegate before init returned");
    return 1;
  }
  const sandbox::SandboxResult init = target->Init();
  record.Line("init=" + std::to_string(init) + " state=" + State(target));
  const sandbox::DelegateData* data = target->GetDelegateData();
  record.Line("delegate=" + (data ? standin::Hex(data->data, data->size) : std::string("none")));
  const std::wstring event = command_line.GetSwitchValueNative("standin-sandbox-event");
  if (!event.empty()) record.Line("event_before=" + TryEvent(event));
  const bool token_probe = command_line.HasSwitch("standin-sandbox-process-token");
  base::win::ScopedHandle own_process;
  // Has to come before LowerPrivileges. The direct switch does nothing without the process-token
  // switch, and a failed duplication simply leaves out the process_token_direct line.
  if (token_probe && command_line.HasSwitch("standin-sandbox-direct-token"))
    own_process = OwnProcessHandle();
  // From here on the probes run with the lowered token; Record keeps working through the handle it
  // already holds.
  target->LowerPrivileges();
  record.Line("lowered state=" + State(target));
  if (!event.empty()) record.Line("event_after=" + TryEvent(event));
  if (own_process.is_valid())
    record.Line("process_token_direct=" + OpenProcessTokenOf(own_process.get()));
  if (token_probe) record.Line("process_token=" + OpenProcessTokenOf(::GetCurrentProcess()));
  const std::wstring denied = command_line.GetSwitchValueNative("standin-sandbox-denied-file");
  if (!denied.empty()) record.Line("denied_file=" + WriteTo(denied, CREATE_ALWAYS));
  const std::wstring file = command_line.GetSwitchValueNative("standin-sandbox-write-file");
  if (!file.empty()) record.Line("write_file=" + WriteTo(file, CREATE_ALWAYS));
  const std::wstring pipe = command_line.GetSwitchValueNative("standin-sandbox-pipe");
  if (!pipe.empty()) record.Line("pipe=" + WriteTo(pipe, OPEN_EXISTING));
  const std::wstring wait = command_line.GetSwitchValueNative("standin-sandbox-wait");
  // Kept last so that the other results are on file while the process stays alive for its parent
  // to inspect.
  if (!wait.empty()) record.Line("wait=" + Wait(wait));
  return 0;
}

}  // namespace

std::optional<int> RunSandboxProbes(const sandbox::SandboxInterfaces* sandbox) {
  const base::CommandLine command_line = base::CommandLine::FromString(::GetCommandLineW());
  // The switch wins over the environment variable; with neither, nothing is opened or probed.
  std::wstring log = command_line.GetSwitchValueNative("standin-sandbox-log");
  if (log.empty()) log = Env(L"ORVANE_STANDIN_SANDBOX_LOG");
  if (log.empty()) return std::nullopt;
  Record record(log);
  sandbox::TargetServices* target = sandbox ? sandbox->target_services : nullptr;
  // Even a result of 0 fills the optional, and the caller tests for presence, not value, so it
  // returns at once instead of going on.
  if (target) return RunChild(target, command_line, record);
  record.Line(std::string("probe exported=") + ExportedState() + " target=0");
  return std::nullopt;
}

}  // namespace standin
