// STAND-IN for the browser's main library strata.dll (and, under the name
// strata_renderer.dll, a child module), which are not part of this project.
// Its entry point reports what it was handed and returns a chosen code:
//   ORVANE_STANDIN_STRATA_EXIT_CODE  decimal exit code (default 0)
//   ORVANE_STANDIN_STRATA_LOG        file to which each call appends one line:
//     "<entry> cwd=<dir> broker=<0|1> target=<0|1> ticks=<0|1> preread=<0|1|bad>
//      verifier=<0|1> module=<own path> cmdline=<command line>"
//   ticks: the entry tick count is set; preread: see PreReadState; verifier:
//   the executable exports a working GetHandleVerifier.
// As a running browser, before returning:
//   ORVANE_STANDIN_STRATA_WINDOW_TITLE  serve a "Strata_MessageWindow" with this title
//   ORVANE_STANDIN_STRATA_WINDOW_REPLY  the reply to WM_COPYDATA (default 1)
//   ORVANE_STANDIN_STRATA_WINDOW_READY  event set once the window exists
//   ORVANE_STANDIN_STRATA_COPYDATA      file that receives the message's bytes
// The window serves one message, or gives up after a minute.
//   ORVANE_STANDIN_STRATA_OPEN_WINDOW  as a browser that starts and ends at
//     once: make a "Strata_MessageWindow" with this title and close it again
//   ORVANE_STANDIN_STRATA_CRASH_CHILD  "1": the browser starts the executable as
//     a child ("--type=utility --service-sandbox-type=none"), waits for it and
//     traces "child exit=0x<code>"; that child registers with the crash
//     handler named by ORVANE_STANDIN_KESTREL_PIPE, traces "registered=0|1"
//     and writes through a null pointer
//   ORVANE_STANDIN_SANDBOX_DIAGNOSTICS, ORVANE_STANDIN_SANDBOX_END_TO_END  drive
//     the broker services: see sandbox_driver.cc
// Sandbox probes, and the whole run of a sandboxed child: see sandboxed_child.h.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/win/module_path.h"
#include "kestrel/client/kestrel_client.h"
#include "sandbox/win/src/common/sandbox_interfaces.h"
#include "testing/standin_support.h"
#include "testing/strata_standin/sandbox_driver.h"
#include "testing/strata_standin/sandboxed_child.h"

namespace {

using standin::Env;

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

void Record(const std::string& line) {
  standin::AppendTraceLine(L"ORVANE_STANDIN_STRATA_LOG", line);
}

constexpr UINT_PTR kGiveUpTimer = 1;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    const std::wstring path = Env(L"ORVANE_STANDIN_STRATA_COPYDATA");
    base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file.is_valid()) ::WriteFile(file.Get(), data->lpData, data->cbData, &written, nullptr);
    ::PostQuitMessage(0);
    const std::wstring reply = Env(L"ORVANE_STANDIN_STRATA_WINDOW_REPLY");
    return reply.empty() ? 1 : std::wcstol(reply.c_str(), nullptr, 10);
  }
  if (message == WM_TIMER && wparam == kGiveUpTimer) ::PostQuitMessage(1);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

HWND CreateMessageWindow(const std::wstring& title) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"Strata_MessageWindow";
  ::RegisterClassW(&window_class);
  return ::CreateWindowExW(0, window_class.lpszClassName, title.c_str(), 0, 0, 0, 0, 0,
                           HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
}

void ServeMessageWindow(const std::wstring& title) {
  HWND window = CreateMessageWindow(title);
  if (!window) return;
  ::SetTimer(window, kGiveUpTimer, 60000, nullptr);
  base::win::ScopedHandle ready(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, Env(L"ORVANE_STANDIN_STRATA_WINDOW_READY").c_str()));
  // A window whose thread has not looked at its queue for 5 s counts as hung;
  // look once before anyone is told the window is there.
  MSG peeked;
  ::PeekMessageW(&peeked, nullptr, 0, 0, PM_NOREMOVE);
  if (ready.is_valid()) ::SetEvent(ready.Get());
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  ::DestroyWindow(window);
}

std::wstring OwnPath() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&OwnPath), &self);
  return base::win::GetModulePath(self);
}

// "1": entry <= begin <= end, all set; "0": no pre-read; "bad": anything else.
const char* PreReadState(int64_t entry, int64_t begin, int64_t end) {
  if (begin == 0 && end == 0) return "0";
  return entry > 0 && entry <= begin && begin <= end ? "1" : "bad";
}

// The main library shares the executable's handle verifier.
bool HasExecutableHandleVerifier() {
  using GetVerifier = void* (*)();
  auto get = reinterpret_cast<GetVerifier>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  return get && get();
}

bool IsChildProcess() {
  return std::wstring(::GetCommandLineW()).find(L" --type=") != std::wstring::npos;
}

void RunCrashingChild() {
  const std::wstring executable = base::win::GetModulePath(nullptr);
  if (executable.empty()) return;
  std::wstring command_line = L"\"" + executable + L"\" --type=utility --service-sandbox-type=none";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    Record("child start failed");
    return;
  }
  base::win::ScopedHandle process(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  ::WaitForSingleObject(process.Get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.Get(), &exit_code);
  char text[32];
  wsprintfA(text, "child exit=0x%08X", exit_code);
  Record(text);
}

// Kept out of line: the demo shows it by name as the crashing frame.
[[noreturn]] __attribute__((noinline)) void RegisterAndCrash() {
  // Lives as long as the process: the crash hooks belong to it.
  static auto* client = new kestrel::KestrelClient();
  const bool registered = client->SetHandlerIPCPipe(Env(L"ORVANE_STANDIN_KESTREL_PIPE"));
  Record(registered ? "registered=1" : "registered=0");
  volatile int* null_pointer = nullptr;
  *null_pointer = 0x0BAD;
  ::ExitProcess(1);
}

int Run(const char* entry, sandbox::SandboxInterfaces* sandbox, int64_t exe_entry_ticks,
        int64_t preread_begin, int64_t preread_end) {
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  Record(std::string(entry) + " cwd=" + Narrow(cwd) +
         " broker=" + (sandbox && sandbox->broker_services ? "1" : "0") +
         " target=" + (sandbox && sandbox->target_services ? "1" : "0") +
         " ticks=" + (exe_entry_ticks > 0 ? "1" : "0") +
         " preread=" + PreReadState(exe_entry_ticks, preread_begin, preread_end) +
         " verifier=" + (HasExecutableHandleVerifier() ? "1" : "0") +
         " module=" + Narrow(OwnPath()) + " cmdline=" + Narrow(::GetCommandLineW()));
  standin::DriveSandbox(sandbox);
  if (const std::optional<int> child_result = standin::RunSandboxProbes(sandbox)) {
    return *child_result;
  }
  if (Env(L"ORVANE_STANDIN_STRATA_CRASH_CHILD") == L"1") {
    if (IsChildProcess()) RegisterAndCrash();
    RunCrashingChild();
  }
  const std::wstring title = Env(L"ORVANE_STANDIN_STRATA_WINDOW_TITLE");
  if (!title.empty()) ServeMessageWindow(title);
  const std::wstring passing_title = Env(L"ORVANE_STANDIN_STRATA_OPEN_WINDOW");
  if (!passing_title.empty()) {
    HWND window = CreateMessageWindow(passing_title);
    if (!window) return 1;
    ::DestroyWindow(window);
  }
  return std::wcstol(Env(L"ORVANE_STANDIN_STRATA_EXIT_CODE").c_str(), nullptr, 10);
}

}  // namespace

extern "C" {

__declspec(dllexport) int StrataMain(HINSTANCE, sandbox::SandboxInterfaces* sandbox,
                                     int64_t exe_entry_ticks, int64_t preread_begin,
                                     int64_t preread_end) {
  return Run("StrataMain", sandbox, exe_entry_ticks, preread_begin, preread_end);
}

__declspec(dllexport) int StrataRendererMain(HINSTANCE, sandbox::SandboxInterfaces* sandbox,
                                             int64_t exe_entry_ticks, int64_t preread_begin,
                                             int64_t preread_end) {
  return Run("StrataRendererMain", sandbox, exe_entry_ticks, preread_begin, preread_end);
}

}  // extern "C"
