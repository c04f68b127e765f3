// A process that starts the test handler with KestrelClient and then crashes
// the way --crash= says:
//   none             exits 0 when the start succeeded, 1 otherwise
//   null-write       writes through a null pointer
//   abort            calls abort()
//   heap-corruption  raises STATUS_HEAP_CORRUPTION (seen by vectored handlers only)
//   two-threads      two threads write through null pointers at once
//   wait             sets --ready-event and waits to be crashed from outside
//   in-start         the start thread itself crashes
//   child            starts itself with "--crash=null-write --handler-pipe=<the
//                    handler's pipe>" and exits with that child's exit code
// --handler-pipe=NAME registers with a running handler instead of starting one.
// --handle-check=PATH has the handler check that a handle given to inherit
// arrives and that another inheritable one does not. --async starts asynchronously; --wait-ms
// shortens the crash's wait for the handler; every other switch is handed to the handler.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/command_line.h"
#include "base/strings/string_util.h"
#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "kestrel/client/kestrel_client.h"

namespace {

// A volatile pointer: a visible null store would let the compiler drop it.
int* volatile g_null = nullptr;

[[gnu::noinline]] void WriteThroughNull() { *g_null = 0; }

DWORD RunRegisteredChild(const std::wstring& pipe_name) {
  const std::wstring self = base::win::GetModulePath(nullptr);
  std::wstring command_line =
      L"\"" + self + L"\" --crash=null-write \"--handler-pipe=" + pipe_name + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return 1;
  }
  const base::win::ScopedHandle process(info.hProcess);
  const base::win::ScopedHandle thread(info.hThread);
  DWORD exit_code = 1;
  if (::WaitForSingleObject(process.Get(), 60000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.Get(), &exit_code);
  return exit_code;
}

}  // namespace

int wmain() {
  const base::CommandLine command_line = base::CommandLine::FromString(::GetCommandLineW());
  const std::string crash = command_line.GetSwitchValueASCII("crash");
  if (command_line.HasSwitch("wait-ms")) {
    kestrel::internal::SetCrashResponseTimeoutForTesting(
        std::stoul(command_line.GetSwitchValueASCII("wait-ms")));
  }
  if (crash == "in-start") kestrel::internal::SetHandlerStartHookForTesting(&WriteThroughNull);

  std::vector<std::string> arguments;
  for (const char* name : {"report", "record-command-line"}) {
    if (command_line.HasSwitch(name)) {
      arguments.push_back(std::string("--") + name + "=" +
                          base::WideToUTF8(command_line.GetSwitchValueNative(name)));
    }
  }
  if (command_line.HasSwitch("exit-on-dump")) arguments.push_back("--exit-on-dump");
  // Both signalled; only the first is handed over.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const base::win::ScopedHandle handed_over(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  const base::win::ScopedHandle not_handed_over(::CreateEventW(&inheritable, TRUE, TRUE, nullptr));
  std::vector<HANDLE> handles_to_inherit;
  if (command_line.HasSwitch("handle-check")) {
    handles_to_inherit = {handed_over.Get(), handed_over.Get()};
    arguments.push_back(
        "--handle-check=" + base::WideToUTF8(command_line.GetSwitchValueNative("handle-check")) +
        "," + std::to_string(reinterpret_cast<uintptr_t>(handed_over.Get())) + "," +
        std::to_string(reinterpret_cast<uintptr_t>(not_handed_over.Get())));
  }
  arguments.push_back("plain argument");

  kestrel::KestrelClient client;
  if (command_line.HasSwitch("handler-pipe")) {
    const bool registered =
        client.SetHandlerIPCPipe(command_line.GetSwitchValueNative("handler-pipe"));
    if (crash == "null-write" && registered) WriteThroughNull();
    return registered ? 0 : 1;
  }
  const bool started = client.StartHandler(
      command_line.GetSwitchValuePath("handler"), command_line.GetSwitchValuePath("database"),
      command_line.GetSwitchValuePath("metrics-dir"), command_line.GetSwitchValueASCII("url"),
      {{"zeta", "last"}, {"alpha", "first value"}, {"Mid", "x"}}, arguments, false,
      command_line.HasSwitch("async"), {std::filesystem::path(L"C:\\attached file.txt")},
      handles_to_inherit);

  if (crash == "none") return started && client.WaitForHandlerStart(INFINITE) ? 0 : 1;
  if (crash == "null-write") WriteThroughNull();
  if (crash == "child") return started ? RunRegisteredChild(client.pipe_name()) : 1;
  if (crash == "abort") abort();
  if (crash == "heap-corruption")
    ::RaiseException(STATUS_HEAP_CORRUPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  if (crash == "two-threads") {
    std::thread first(&WriteThroughNull);
    std::thread second(&WriteThroughNull);
    first.join();
    second.join();
  }
  if (crash == "wait") {
    const base::win::ScopedHandle ready(::OpenEventW(
        EVENT_MODIFY_STATE, FALSE, command_line.GetSwitchValueNative("ready-event").c_str()));
    if (!ready.is_valid() || !started || !client.WaitForHandlerStart(INFINITE)) return 1;
    ::SetEvent(ready.Get());
  }
  ::Sleep(INFINITE);
  return 0;
}
