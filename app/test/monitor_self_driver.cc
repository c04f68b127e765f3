// monitor_self_driver.exe OUT_JSON PIPE_NAME HANDLER_COMMAND_LINE
// Starts a crash handler that serves PIPE_NAME and is to start a monitor,
// waits until it serves the pipe (the monitor has answered its ping by then),
// finds the monitor among the handler's child processes, records its command
// line, crashes the handler from outside (a thread started at 0x10 runs its
// unhandled-exception filter) and records how both processes end. The facts
// go to OUT_JSON for a reader on the other side; the exit code is 0 when every
// step could be taken.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "kestrel/snapshot/win/process_info.h"
#include "kestrel/tools/json_text.h"

namespace {

using base::win::ScopedHandle;

constexpr DWORD kStepTimeoutMs = 60000;

struct Child {
  DWORD pid;
  std::wstring exe;
};

std::vector<Child> ChildProcesses(DWORD parent) {
  std::vector<Child> children;
  const ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.is_valid()) return children;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ParentProcessID == parent)
      children.push_back({entry.th32ProcessID, entry.szExeFile});
  }
  return children;
}

// Waits until PIPE_NAME has a listening instance, or PROCESS ends.
bool WaitForPipe(const std::wstring& pipe_name, HANDLE process) {
  const ULONGLONG deadline = ::GetTickCount64() + kStepTimeoutMs;
  while (::GetTickCount64() < deadline) {
    if (::WaitNamedPipeW(pipe_name.c_str(), 50)) return true;
    // No instance yet: the server is not up. Nothing signals its start.
    if (::WaitForSingleObject(process, 20) == WAIT_OBJECT_0) return false;
  }
  return false;
}

std::string ArgvJson(const std::wstring& command_line) {
  int count = 0;
  const base::win::ScopedLocalAlloc<LPWSTR*> args(
      ::CommandLineToArgvW(command_line.c_str(), &count));
  if (!args.is_valid()) return "null";
  LPWSTR* const argv = args.Get();
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    if (i) json += ", ";
    json += kestrel::JsonQuote(base::WideToUTF8(argv[i]));
  }
  return json + "]";
}

DWORD WaitForExit(HANDLE process) {
  if (::WaitForSingleObject(process, kStepTimeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process, &code);
  return code;
}

class Driver {
 public:
  ~Driver() {
    // Nothing outlives a failed run.
    for (const ScopedHandle* process : {&monitor_, &handler_}) {
      if (process->is_valid() && ::WaitForSingleObject(process->Get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process->Get(), 1);
      }
    }
  }

  int Run(const std::wstring& pipe_name, std::wstring command_line) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
      return Fail("CreateProcess");
    }
    handler_.Set(info.hProcess);
    const ScopedHandle thread(info.hThread);
    Add("handler_pid", std::to_string(info.dwProcessId));
    if (!WaitForPipe(pipe_name, handler_.Get())) return Fail("the handler never served its pipe");

    const std::vector<Child> children = ChildProcesses(info.dwProcessId);
    std::string names;
    for (const Child& child : children) {
      names += (names.empty() ? "" : ", ") + kestrel::JsonQuote(base::WideToUTF8(child.exe));
    }
    Add("handler_children", "[" + names + "]");
    // Wine starts its desktop process as a child of the first process that
    // makes a window; the monitor is the one running this executable.
    DWORD monitor_pid = 0;
    for (const Child& child : children) {
      if (base::EqualsCaseInsensitiveASCII(child.exe, L"orvane-browser.exe")) {
        if (monitor_pid) return Fail("more than one monitor");
        monitor_pid = child.pid;
      }
    }
    if (!monitor_pid) return Fail("no monitor among the handler's children");
    Add("monitor_pid", std::to_string(monitor_pid));
    monitor_.Set(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE,
                      FALSE, monitor_pid));
    if (!monitor_.is_valid()) return Fail("OpenProcess monitor");
    kestrel::ProcessInfo monitor_info;
    if (!monitor_info.Initialize(monitor_.Get())) return Fail("reading the monitor");
    Add("monitor_argv", ArgvJson(monitor_info.CommandLine()));

    DWORD crash_thread_id = 0;
    const ScopedHandle crash(::CreateRemoteThread(handler_.Get(), nullptr, 0,
                                                  reinterpret_cast<LPTHREAD_START_ROUTINE>(0x10),
                                                  nullptr, 0, &crash_thread_id));
    if (!crash.is_valid()) return Fail("CreateRemoteThread");
    Add("crash_thread_id", std::to_string(crash_thread_id));
    Add("handler_exit", std::to_string(WaitForExit(handler_.Get())));
    Add("monitor_exit", std::to_string(WaitForExit(monitor_.Get())));
    return 0;
  }

  std::string Json() const { return "{" + fields_ + "}\n"; }

 private:
  void Add(const char* name, const std::string& json_value) {
    if (!fields_.empty()) fields_ += ", ";
    fields_ += kestrel::JsonQuote(name) + ": " + json_value;
  }

  int Fail(const char* what) {
    Add("error", kestrel::JsonQuote(base::StringPrintf("%s (%lu)", what, ::GetLastError())));
    return 1;
  }

  ScopedHandle handler_;
  ScopedHandle monitor_;
  std::string fields_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: monitor_self_driver.exe OUT_JSON PIPE_NAME COMMAND_LINE\n");
    return 2;
  }
  int status;
  std::string json;
  {
    Driver driver;
    status = driver.Run(argv[2], argv[3]);
    json = driver.Json();
  }
  FILE* out = _wfopen(argv[1], L"wb");
  if (!out) return 3;
  std::fputs(json.c_str(), out);
  std::fclose(out);
  return status;
}
