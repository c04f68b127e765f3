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
#include "testing/strata_standin/sandbox_driver.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker_services.h"
#include "sandbox/win/src/sandbox_interfaces.h"
#include "testing/standin_support.h"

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
  const std::wstring dir = Env(L"ORVANE_STANDIN_SANDBOX_DIAGNOSTICS");
  if (dir.empty() || !sandbox || !sandbox->broker_services) return false;
  DriveBroker(sandbox->broker_services, dir);
  return true;
}

}  // namespace standin
