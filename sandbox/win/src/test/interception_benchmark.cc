// Cost of running under the interceptions: the same loops in a child set up
// with every base interception and the child agent, and in a plain child of
// the same executable. Prints the fastest of several runs of each and their
// ratio; run by hand.
#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/child_interception_setup.h"
#include "sandbox/win/src/broker/target_process.h"
#include "sandbox/win/src/broker/wait_pool.h"
#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/config/config_base.h"

extern "C" NTSTATUS NTAPI NtClose(HANDLE handle);
extern "C" NTSTATUS NTAPI NtOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self,
                                            PHANDLE token);

namespace {

constexpr wchar_t kChildSwitch[] = L"--interception-benchmark-child=";
constexpr int kCalls = 20000;
constexpr int kLoads = 100;
constexpr int kRuns = 3;

// Exit code: microseconds taken by the loop of MODE.
int RunChild(const std::wstring& mode) {
  const auto start = std::chrono::steady_clock::now();
  if (mode == L"control") {
    // Not intercepted: shows how much the two children differ anyway.
    for (int i = 0; i < kCalls; ++i) NtClose(reinterpret_cast<HANDLE>(uintptr_t{0x7FF0}));
  } else if (mode == L"calls") {
    for (int i = 0; i < kCalls; ++i) {
      HANDLE token = nullptr;
      NtOpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, FALSE, &token);
    }
  } else {
    for (int i = 0; i < kLoads; ++i) {
      const HMODULE module = ::LoadLibraryW(L"cabinet.dll");
      if (!module) return -1;
      ::FreeLibrary(module);
    }
  }
  return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

// Runs this program as the child MODE, with the interceptions when SANDBOXED.
DWORD TimeChild(const std::wstring& mode, bool sandboxed) {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" " + kChildSwitch + mode;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
    return 0;
  }
  base::win::ScopedHandle process(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  sandbox::ConfigBase config;
  config.AddModuleToUnload(L"msimg32.dll");
  config.Freeze();
  sandbox::Dispatcher dispatcher;
  sandbox::WaitPool pool;
  sandbox::TargetProcess target(info.hProcess, info.dwProcessId);
  if (sandboxed) {
    DWORD error = 0;
    if (target.Init(nullptr, {}, sandbox::kIpcAreaSize, &pool, &dispatcher, &error) !=
            sandbox::kOk ||
        sandbox::SetupChildInterceptions(dispatcher, config, target, &error) != sandbox::kOk) {
      return 0;
    }
  }
  ::ResumeThread(thread.get());
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

}  // namespace

int wmain() {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t child = command_line.find(kChildSwitch);
  if (child != std::wstring::npos) {
    return RunChild(command_line.substr(child + std::wcslen(kChildSwitch)));
  }
  for (const wchar_t* mode : {L"control", L"calls", L"loads"}) {
    // Alternating runs, the fastest of each: the machine's other load
    // only ever adds time.
    DWORD plain = ~DWORD{0};
    DWORD intercepted = ~DWORD{0};
    for (int run = 0; run < kRuns; ++run) {
      plain = std::min(plain, TimeChild(mode, false));
      intercepted = std::min(intercepted, TimeChild(mode, true));
    }
    const int count = std::wstring(mode) == L"loads" ? kLoads : kCalls;
    std::printf("%-7ls plain %8.3f us/op  intercepted %8.3f us/op  ratio %.2f\n", mode,
                static_cast<double>(plain) / count, static_cast<double>(intercepted) / count,
                plain ? static_cast<double>(intercepted) / plain : 0.0);
  }
  return 0;
}
