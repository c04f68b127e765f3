// A brokered NtOpenFile round trip (child -> broker rule check and open ->
// handle in the child) beside the same NtOpenFile made directly, both timed
// in one sandboxed child of this program. Run by hand:
//   brokered_call_benchmark [ITERATIONS]
// Target: the brokered call costs at most 20 times the direct one.
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/broker_services_impl.h"
#include "sandbox/win/src/target/crosscall_client.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"
#include "sandbox/win/src/target/target_shared_block.h"
#include "sandbox/win/src/test/broker_test_support.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kChildSwitch[] = L"--brokered-benchmark-child=";
constexpr uint32_t kAccess = FILE_GENERIC_READ;
constexpr uint32_t kOptions = 0x20 | 0x40;  // synchronous, not a directory

template <typename Body>
double MicrosecondsPerCall(int iterations, Body body) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) body();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

// ARGUMENT: iterations|NT name of the file|result file.
int RunChild(const std::wstring& argument) {
  const size_t first = argument.find(L'|');
  const size_t second = argument.find(L'|', first + 1);
  const int iterations = std::max(1, _wtoi(argument.substr(0, first).c_str()));
  std::wstring name = argument.substr(first + 1, second - first - 1);
  const std::wstring result_path = argument.substr(second + 1);

  SharedMemIpcClient client(SharedIpcArea());
  bool ok = true;
  auto brokered = [&] {
    CallAnswer answer = {};
    ok &= SendRequest(&client, IpcTag::kNtOpenFile, &answer, std::wstring_view(name),
                      uint32_t{0x40}, kAccess, uint32_t{FILE_SHARE_READ}, kOptions) == kOk &&
          answer.status == 0;
    ScopedHandle opened(reinterpret_cast<HANDLE>(answer.handle));
  };
  UNICODE_STRING unicode = {static_cast<USHORT>(name.size() * 2),
                            static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, 0x40, nullptr, nullptr);
  auto direct = [&] {
    HANDLE raw = nullptr;
    IO_STATUS_BLOCK io = {};
    ok &= NT_SUCCESS(::NtOpenFile(&raw, kAccess, &attributes, &io, FILE_SHARE_READ, kOptions));
    ScopedHandle opened(raw);
  };
  for (int i = 0; i < 100; ++i) {
    brokered();
    direct();
  }
  const double brokered_us = MicrosecondsPerCall(iterations, brokered);
  const double direct_us = MicrosecondsPerCall(iterations, direct);

  char text[256];
  const int length = std::snprintf(text, sizeof(text),
                                   "iterations                 %d\n"
                                   "NtOpenFile+close, brokered %.2f us\n"
                                   "NtOpenFile+close, direct   %.2f us\n"
                                   "brokered / direct          %.2f (target <= 20)\n",
                                   iterations, brokered_us, direct_us, brokered_us / direct_us);
  ScopedHandle out(::CreateFileW(result_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  ::WriteFile(out.get(), text, static_cast<DWORD>(length), &written, nullptr);
  return ok ? 0 : 5;
}

int RunBroker(int iterations) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("brokered-benchmark-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / L"data.txt";
  const std::filesystem::path result = dir / L"result.txt";
  {
    ScopedHandle create(
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }

  BrokerServicesImpl broker;
  if (broker.Init(new test::InlineDelegate()) != kOk) return 2;
  LaunchPolicy* policy = broker.NewPolicy();
  if (policy->Config()->AddFileRule(FileAccess::kReadOnly, (dir / L"*").c_str()) != kOk) return 3;
  const std::wstring command_line = L"\"" + test::SelfPath() + L"\" " + kChildSwitch +
                                    std::to_wstring(iterations) + L"|\\??\\" + file.wstring() +
                                    L"|" + result.wstring();
  test::Spawned spawned;
  broker.SpawnTargetAsync(command_line.c_str(), policy, new test::KeepSpawn(&spawned));
  if (spawned.result != kOk) return 4;
  ::ResumeThread(spawned.thread.get());
  ::WaitForSingleObject(spawned.process.get(), INFINITE);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(spawned.process.get(), &exit_code);
  const std::string text = [&] {
    std::string out;
    ScopedHandle in(::CreateFileW(result.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    char buffer[512];
    DWORD read = 0;
    if (in.is_valid() && ::ReadFile(in.get(), buffer, sizeof(buffer), &read, nullptr))
      out.assign(buffer, read);
    return out;
  }();
  std::fputs(text.c_str(), stdout);
  std::filesystem::remove_all(dir);
  return exit_code == 0 ? 0 : 5;
}

}  // namespace
}  // namespace sandbox

int wmain(int argc, wchar_t** argv) {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t child = command_line.find(sandbox::kChildSwitch);
  if (child != std::wstring::npos) {
    return sandbox::RunChild(command_line.substr(child + std::wcslen(sandbox::kChildSwitch)));
  }
  return sandbox::RunBroker(argc > 1 ? std::max(1, _wtoi(argv[1])) : 5000);
}
