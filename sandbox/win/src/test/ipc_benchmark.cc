// Cost of one brokered call: a Ping1 round trip to a broker in another
// process, the broker's validation and dispatch alone, and, for scale, the
// direct file open that a brokered open replaces. Run by hand:
//   ipc_benchmark [ITERATIONS]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/scoped_mapped_view.h"
#include "sandbox/win/src/target/crosscall_client.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"
#include "sandbox/win/src/test/ipc_test_dispatcher.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using Clock = std::chrono::steady_clock;

template <typename Body>
double MicrosecondsPerCall(int iterations, Body body) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) body(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

std::string ReadLine(HANDLE pipe) {
  std::string line;
  char c;
  DWORD read = 0;
  while (::ReadFile(pipe, &c, 1, &read, nullptr) && read == 1 && c != '\n') line += c;
  return line;
}

int Run(int iterations) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path bin = std::filesystem::path(self).parent_path();

  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return 1;
  ScopedHandle pipe(read_end), pipe_write(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" + (bin / L"ipc_test_peer.exe").wstring() + L"\" broker " +
                         std::to_wstring(::GetCurrentProcessId());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return 2;
  }
  ScopedHandle broker(info.hProcess), broker_thread(info.hThread);
  pipe_write.Close();
  const std::string value = ReadLine(pipe.Get());
  if (value.empty()) return 3;
  ScopedHandle section(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value))));
  ScopedMappedView view(
      ::MapViewOfFile(section.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kIpcAreaSize));
  if (!view.is_valid()) return 4;
  SharedMemIpcClient client(view.get());

  CallAnswer answer;
  for (int i = 0; i < 100; ++i) SendRequest(&client, IpcTag::kPing1, &answer, uint32_t{1});
  bool ok = true;
  const double round_trip = MicrosecondsPerCall(iterations, [&](int i) {
    ok &= SendRequest(&client, IpcTag::kPing1, &answer, static_cast<uint32_t>(i)) == kOk &&
          answer.extended[1] == 2ull * i;
  });

  // The broker's side alone, on a request packed once.
  IpcTestDispatcher dispatcher;
  alignas(8) uint8_t channel[kIpcChannelSize];
  const uint32_t cookie = 5;
  const IpcInParam param = {kUint32Param, &cookie, 4};
  PackedRequest packed;
  PackRequest(channel, sizeof(channel), IpcTag::kPing1, &param, 1, &packed);
  const double handling = MicrosecondsPerCall(
      iterations, [&](int) { HandleRequest(channel, sizeof(channel), &dispatcher, {}, &answer); });

  const double direct_ping = MicrosecondsPerCall(iterations, [&](int i) {
    answer.extended[0] = ::GetTickCount();
    answer.extended[1] = 2ull * i;
  });

  const std::filesystem::path file = std::filesystem::temp_directory_path() / L"ipc_benchmark.txt";
  {
    ScopedHandle create(
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  const double direct_open = MicrosecondsPerCall(iterations, [&](int) {
    ScopedHandle opened(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    ok &= opened.is_valid();
  });
  std::filesystem::remove(file);
  ::TerminateProcess(broker.Get(), 0);

  std::printf("iterations                 %d\n", iterations);
  std::printf("ping round trip            %.2f us\n", round_trip);
  std::printf("broker validate+dispatch   %.3f us\n", handling);
  std::printf("ping work, direct          %.4f us\n", direct_ping);
  std::printf("file open+close, direct    %.2f us\n", direct_open);
  std::printf("round trip / direct open   %.2f\n", round_trip / direct_open);
  return ok ? 0 : 5;
}

}  // namespace
}  // namespace sandbox

int wmain(int argc, wchar_t** argv) {
  return sandbox::Run(argc > 1 ? std::max(1, _wtoi(argv[1])) : 20000);
}
