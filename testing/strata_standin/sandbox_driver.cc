// The stand-in's use of the broker services, as the real main library uses
// them: only through the interface tables handed over in SandboxInterfaces.
//   ORVANE_STANDIN_SANDBOX_DIAGNOSTICS  directory; in the browser process
//     (broker services present) the stand-in starts two sandboxed children
//     of the executable, "--type=renderer" with the tags "renderer" and
//     "gpu" and their own file rules (below), resumes them, collects the
//     diagnostics of the running children and writes
//       spawned.txt          one line per launch: "<tag> <result> <pid>"
//       diagnostics-<i>.json  the JSON text of each running child (UTF-8), i = 0, 1, ...
//     then ends the children and traces
//     "sandbox spawned=<n> diagnostics=<n> alive=<n> ended=<n>" (alive: still
//     running after the collection).
//   The children get "--standin-end-event=<name>" and wait for that event
//   (at most a minute) before they return.
// Rules: "renderer" reads C:\standin\renderer\*; "gpu" has any access to
// C:\standin\gpu\*, has the subsystem calls off and fakes the gdi start-up.
//   ORVANE_STANDIN_SANDBOX_END_TO_END  directory D; in the browser process the
//     stand-in starts five sandboxed children "--type=renderer" with the tag
//     "e2e", lowered from restricted to lockdown, whose policy holds two
//     rules only: any access to D\allowed\* and to a pipe the stand-in serves
//     (five instances). Child i gets the probe switches of
//     sandboxed_child.h: the record D\child-<i>.record, an event
//     every group may open, its own process token (directly and through the
//     broker), writes to D\allowed\written-<i>.txt and to D\denied-<i>.txt,
//     the pipe, and an event to wait for; and the delegate data "e2" <i>. A
//     further child asks for its delegate data before Init (record
//     D\fatal.record). While the five wait, the stand-in reads their memory;
//     then it lets them end and writes D\end_to_end.txt:
//       "browser pid=<n> exported=<0|1|missing>"  IsSandboxedProcess of the executable
//       "image <begin> <end>"                      the executable's image (hex)
//       "child <i> result=<n> pid=<n>"             per launch
//       "stub <i> <export> <hex>"                  first 16 bytes of ntdll's export
//       "original <export> <hex>"                  first 32 bytes of the browser's own stub
//       "thunk <i> area=<hex> reservation=<hex> count=<n>"  per thunk area found,
//       "saved <i> <hex>"                          then the first 32 bytes of each thunk
//       "pipe client=<pid> message=<hex>"          per pipe connection served
//       "exit <i> <hex>"                           the child's exit code
//       "fatal result=<n> exit=<hex>"
#include "testing/strata_standin/sandbox_driver.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/broker_services.h"
#include "sandbox/win/src/common/sandbox_interfaces.h"
#include "testing/standin_support.h"
#include "testing/strata_standin/child_memory.h"

namespace standin {
namespace {

using base::win::ScopedHandle;
using sandbox::BrokerServices;

constexpr wchar_t kEndEventSwitch[] = L"--standin-end-event=";
constexpr DWORD kWait = 60000;

void Trace(const std::string& line) { AppendTraceLine(L"ORVANE_STANDIN_STRATA_LOG", line); }

std::string Utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

void WriteFileText(const std::wstring& path, const std::string& text) {
  ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file.is_valid()) {
    ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

DWORD WINAPI RunTask(void* task) {
  static_cast<sandbox::BrokerTask*>(task)->Run();
  return 0;
}

// Creation runs on a worker thread; the reply comes back to the caller.
class Delegate final : public sandbox::BrokerDelegate {
 public:
  void PostTaskAndReply(const base::Location*, sandbox::BrokerTask* task,
                        sandbox::BrokerTask* reply) override {
    ScopedHandle worker(::CreateThread(nullptr, 0, &RunTask, task, 0, nullptr));
    if (worker.is_valid()) {
      ::WaitForSingleObject(worker.Get(), INFINITE);
    } else {
      task->Run();
    }
    task->ScalarDeletingDestructor(1);
    reply->Run();
    reply->ScalarDeletingDestructor(1);
  }
  void BeforeTargetProcessCreateOnCreationThread() override {}
  void OnCreateThreadActionCreateFailure(DWORD) override {}
  void OnCreateThreadActionDuplicateFailure(DWORD) override {}
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~Delegate() = default;
};

struct Launch {
  std::string tag;
  sandbox::SandboxResult result = sandbox::kGenericError;
  ScopedHandle process;
  DWORD process_id = 0;
};

class Callback final : public sandbox::SpawnCallback {
 public:
  explicit Callback(Launch* launch) : launch_(launch) {}
  void OnSpawned(const PROCESS_INFORMATION* info, DWORD, sandbox::SandboxResult result) override {
    launch_->result = result;
    launch_->process.Set(info->hProcess);
    launch_->process_id = info->dwProcessId;
    ScopedHandle thread(info->hThread);
    if (thread.is_valid()) ::ResumeThread(thread.Get());
  }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~Callback() = default;
  Launch* launch_;
};

// Writes each child's document; runs on the broker's job thread.
class Receiver final : public sandbox::PolicyDiagnosticsReceiver {
 public:
  Receiver(std::wstring dir, HANDLE done, size_t* count)
      : dir_(std::move(dir)), done_(done), count_(count) {}
  void ReceiveDiagnostics(sandbox::PolicyDiagnosticList* list) override {
    size_t index = 0;
    for (sandbox::SandboxPolicyDiagnostic* const* it = list->begin(); it != list->end(); ++it) {
      WriteFileText(dir_ + L"\\diagnostics-" + std::to_wstring(index++) + L".json",
                    Utf8((*it)->JsonString()));
    }
    *count_ = list->size();
    list->ScalarDeletingDestructor(1);
    ::SetEvent(done_);
  }
  void OnError(sandbox::SandboxResult) override { ::SetEvent(done_); }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~Receiver() = default;
  std::wstring dir_;
  HANDLE done_;
  size_t* count_;
};

std::wstring ExecutablePath() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? std::wstring(path, length) : std::wstring();
}

sandbox::LaunchPolicy* MakePolicy(BrokerServices* broker, const char* tag) {
  sandbox::LaunchPolicy* policy = broker->NewPolicyWithTag(tag);
  sandbox::LaunchConfig* config = policy->Config();
  if (config->IsConfigured()) return policy;
  if (std::string(tag) == "renderer") {
    config->AddFileRule(sandbox::FileAccess::kReadOnly, L"C:\\standin\\renderer\\*");
  } else {
    config->AddFileRule(sandbox::FileAccess::kAnyAccess, L"C:\\standin\\gpu\\*");
    // Faking the gdi start-up is only served with the subsystem calls off.
    config->SetMitigations(sandbox::kNoWin32kCalls);
    config->SetGdiInitFaking();
  }
  return policy;
}

void DriveBroker(BrokerServices* broker, const std::wstring& dir) {
  if (broker->Init(new Delegate()) != sandbox::kOk) {
    Trace("sandbox init failed");
    return;
  }
  const std::wstring end_name = L"orvane-standin-end-" + std::to_wstring(::GetCurrentProcessId());
  ScopedHandle end_event(::CreateEventW(nullptr, TRUE, FALSE, end_name.c_str()));
  const std::wstring command_line =
      L"\"" + ExecutablePath() + L"\" --type=renderer " + kEndEventSwitch + end_name;

  std::vector<Launch> launches(2);
  launches[0].tag = "renderer";
  launches[1].tag = "gpu";
  std::string spawned;
  size_t running = 0;
  for (Launch& launch : launches) {
    broker->SpawnTargetAsync(command_line.c_str(), MakePolicy(broker, launch.tag.c_str()),
                             new Callback(&launch));
    spawned += launch.tag + " " + std::to_string(launch.result) + " " +
               std::to_string(launch.process_id) + "\n";
    if (launch.result == sandbox::kOk) ++running;
  }
  WriteFileText(dir + L"\\spawned.txt", spawned);

  ScopedHandle collected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  size_t diagnostics = 0;
  if (broker->CollectDiagnostics(new Receiver(dir, collected.Get(), &diagnostics)) ==
      sandbox::kOk) {
    ::WaitForSingleObject(collected.Get(), kWait);
  }

  size_t alive = 0;
  for (Launch& launch : launches) {
    if (launch.process.is_valid() && ::WaitForSingleObject(launch.process.Get(), 0) == WAIT_TIMEOUT)
      ++alive;
  }
  ::SetEvent(end_event.Get());
  size_t ended = 0;
  for (Launch& launch : launches) {
    if (launch.process.is_valid() &&
        ::WaitForSingleObject(launch.process.Get(), kWait) == WAIT_OBJECT_0) {
      ++ended;
    }
  }
  Trace("sandbox spawned=" + std::to_string(running) +
        " diagnostics=" + std::to_string(diagnostics) + " alive=" + std::to_string(alive) +
        " ended=" + std::to_string(ended));
}

// ---- The end-to-end run.

constexpr int kProbeChildren = 5;

// The intercepted calls whose ntdll stubs are read in each child.
constexpr const char* kReadStubs[] = {
    "NtOpenThreadToken",  "NtOpenThreadTokenEx",  "NtOpenThread", "NtOpenProcess",
    "NtOpenProcessToken", "NtOpenProcessTokenEx", "NtCreateFile", "NtOpenFile",
};

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", c);
    text += digits;
  }
  return text;
}

const char* ExecutableExport() {
  using IsSandboxedFn = bool (*)();
  auto exported = reinterpret_cast<IsSandboxedFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  if (!exported) return "missing";
  return exported() ? "1" : "0";
}

// An event every group may open: only a lowered token is refused.
ScopedHandle CreateEventForEveryone(const std::wstring& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return ScopedHandle();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  ScopedHandle event(::CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
  ::LocalFree(descriptor);
  return event;
}

// Instances of one inbound message pipe, each serving one client.
class PipeServer {
 public:
  PipeServer(std::wstring name, int instances) : name_(std::move(name)), served_(instances) {
    for (Served& served : served_) {
      served.pipe.Set(::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                         static_cast<DWORD>(instances), 0, 4096, 0, nullptr));
    }
    for (Served& served : served_) {
      if (served.pipe.is_valid()) served.thread = std::thread([&served] { Serve(&served); });
    }
  }
  ~PipeServer() { Finish(); }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Once the clients are gone: one line per connection served.
  std::string Lines() {
    Finish();
    std::string lines;
    for (const Served& served : served_) {
      if (served.connected) {
        lines += "pipe client=" + std::to_string(served.client) +
                 " message=" + HexBytes(served.message) + "\n";
      }
    }
    return lines;
  }

 private:
  struct Served {
    ScopedHandle pipe;
    std::thread thread;
    bool connected = false;
    ULONG client = 0;
    std::string message;
  };

  static void Serve(Served* served) {
    if (!::ConnectNamedPipe(served->pipe.get(), nullptr) &&
        ::GetLastError() != ERROR_PIPE_CONNECTED)
      return;
    served->connected = true;
    ::GetNamedPipeClientProcessId(served->pipe.get(), &served->client);
    char buffer[256];
    DWORD read = 0;
    if (::ReadFile(served->pipe.get(), buffer, sizeof(buffer), &read, nullptr))
      served->message.assign(buffer, read);
  }

  void Finish() {
    for (Served& served : served_) {
      if (!served.thread.joinable()) continue;
      // Unblocks an instance no child came to; it then shows as served with no message.
      ScopedHandle poke(
          ::CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      poke.Close();
      served.thread.join();
    }
  }

  std::wstring name_;
  std::vector<Served> served_;
};

sandbox::LaunchPolicy* EndToEndPolicy(BrokerServices* broker, const std::wstring& dir,
                                      const std::wstring& pipe_nt_name) {
  sandbox::LaunchPolicy* policy = broker->NewPolicyWithTag("e2e");
  sandbox::LaunchConfig* config = policy->Config();
  if (config->IsConfigured()) return policy;
  // As a renderer: lowered only once the child asks.
  config->SetTokenLevels(sandbox::USER_RESTRICTED_SAME_ACCESS, sandbox::USER_LOCKDOWN);
  config->AddFileRule(sandbox::FileAccess::kAnyAccess, (dir + L"\\allowed\\*").c_str());
  config->AddFileRule(sandbox::FileAccess::kAnyAccess, pipe_nt_name.c_str());
  return policy;
}

std::string ExitCode(const Launch& launch) {
  DWORD code = 0;
  if (!launch.process.is_valid() || !::GetExitCodeProcess(launch.process.get(), &code)) return "-";
  return HexText(code);
}

void DriveEndToEnd(BrokerServices* broker, const std::wstring& dir) {
  if (broker->Init(new Delegate()) != sandbox::kOk) {
    Trace("sandbox init failed");
    return;
  }
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
  const std::wstring event_name = L"Local\\orvane-standin-e2e-" + suffix;
  const std::wstring wait_name = event_name + L"-wait";
  const std::wstring pipe_leaf = L"orvane-standin-e2e-" + suffix;
  ScopedHandle event = CreateEventForEveryone(event_name);
  ScopedHandle wait(::CreateEventW(nullptr, TRUE, FALSE, wait_name.c_str()));
  PipeServer pipe(L"\\\\.\\pipe\\" + pipe_leaf, kProbeChildren);
  const std::wstring pipe_nt_name = L"\\??\\pipe\\" + pipe_leaf;
  const std::wstring executable = L"\"" + ExecutablePath() + L"\" --type=renderer";

  const auto* image = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
  std::string record =
      std::string("browser pid=") + std::to_string(::GetCurrentProcessId()) +
      " exported=" + ExecutableExport() + "\nimage " + HexText(reinterpret_cast<uintptr_t>(image)) +
      " " + HexText(reinterpret_cast<uintptr_t>(image) + headers->OptionalHeader.SizeOfImage) +
      "\n";

  // The browser's own stubs are left as the system made them.
  for (const char* name : kReadStubs)
    record += std::string("original ") + name + " " +
              ReadChildStub(::GetCurrentProcess(), name, 32) + "\n";

  std::vector<Launch> launches(kProbeChildren);
  for (int i = 0; i < kProbeChildren; ++i) {
    const std::wstring index = std::to_wstring(i);
    const std::wstring command_line =
        executable + L" --standin-sandbox-log=\"" + dir + L"\\child-" + index +
        L".record\" --standin-sandbox-event=" + event_name +
        L" --standin-sandbox-process-token --standin-sandbox-direct-token" +
        L" --standin-sandbox-write-file=\"" + dir + L"\\allowed\\written-" + index + L".txt\"" +
        L" --standin-sandbox-denied-file=\"" + dir + L"\\denied-" + index + L".txt\"" +
        L" --standin-sandbox-pipe=\\\\.\\pipe\\" + pipe_leaf + L" --standin-sandbox-wait=" +
        wait_name;
    sandbox::LaunchPolicy* policy = EndToEndPolicy(broker, dir, pipe_nt_name);
    const uint8_t delegate[] = {0xe2, static_cast<uint8_t>(i)};
    policy->AddDelegateData(delegate, sizeof(delegate));
    broker->SpawnTargetAsync(command_line.c_str(), policy, new Callback(&launches[i]));
    record += "child " + std::to_string(i) + " result=" + std::to_string(launches[i].result) +
              " pid=" + std::to_string(launches[i].process_id) + "\n";
  }
  for (int i = 0; i < kProbeChildren; ++i) {
    if (!launches[i].process.is_valid()) continue;
    const HANDLE process = launches[i].process.get();
    for (const char* name : kReadStubs)
      record +=
          "stub " + std::to_string(i) + " " + name + " " + ReadChildStub(process, name, 16) + "\n";
    for (const ThunkAreaFound& found : FindChildThunkAreas(process)) {
      record += "thunk " + std::to_string(i) + " area=" + HexText(found.area) +
                " reservation=" + HexText(found.reservation) +
                " count=" + std::to_string(found.thunk_count) + "\n";
      for (const std::string& saved : found.thunks)
        record += "saved " + std::to_string(i) + " " + saved + "\n";
    }
  }
  ::SetEvent(wait.get());
  for (int i = 0; i < kProbeChildren; ++i) {
    if (launches[i].process.is_valid()) ::WaitForSingleObject(launches[i].process.get(), kWait);
    record += "exit " + std::to_string(i) + " " + ExitCode(launches[i]) + "\n";
  }
  record += pipe.Lines();

  Launch fatal;
  broker->SpawnTargetAsync((executable +
                            L" --standin-sandbox-delegate-before-init"
                            L" --standin-sandbox-log=\"" +
                            dir + L"\\fatal.record\"")
                               .c_str(),
                           EndToEndPolicy(broker, dir, pipe_nt_name), new Callback(&fatal));
  if (fatal.process.is_valid()) ::WaitForSingleObject(fatal.process.get(), kWait);
  record += "fatal result=" + std::to_string(fatal.result) + " exit=" + ExitCode(fatal) + "\n";
  WriteFileText(dir + L"\\end_to_end.txt", record);
}

}  // namespace

bool DriveSandbox(sandbox::SandboxInterfaces* sandbox) {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t end_switch = command_line.find(kEndEventSwitch);
  if (end_switch != std::wstring::npos) {
    std::wstring name = command_line.substr(end_switch + std::wcslen(kEndEventSwitch));
    name = name.substr(0, name.find(L' '));
    ScopedHandle end_event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    if (end_event.is_valid()) ::WaitForSingleObject(end_event.Get(), kWait);
    return true;
  }
  if (!sandbox || !sandbox->broker_services) return false;
  const std::wstring end_to_end = Env(L"ORVANE_STANDIN_SANDBOX_END_TO_END");
  if (!end_to_end.empty()) {
    DriveEndToEnd(sandbox->broker_services, end_to_end);
    return true;
  }
  const std::wstring dir = Env(L"ORVANE_STANDIN_SANDBOX_DIAGNOSTICS");
  if (dir.empty()) return false;
  DriveBroker(sandbox->broker_services, dir);
  return true;
}

}  // namespace standin
