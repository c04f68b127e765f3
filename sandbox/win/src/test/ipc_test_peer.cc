// The other process of the IPC tests.
//   ipc_test_peer client SECTION SCENARIO  - a child using an IPC area the
//       test laid out (SECTION is an inherited section handle); exits with
//       0 or the number of the first failed check.
//   ipc_test_peer broker CLIENT_PID        - a broker serving the test
//       process; writes the section handle it gave the test, then one line
//       "entered" each time the blocking call starts, and runs until killed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sandbox/win/src/broker/sharedmem_ipc_server.h"
#include "sandbox/win/src/broker/wait_pool.h"
#include "sandbox/win/src/common/crosscall_params.h"
#include "sandbox/win/src/target/crosscall_client.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"
#include "sandbox/win/src/test/ipc_test_dispatcher.h"

namespace sandbox {
namespace {

// Returns from the enclosing function, so it fits only functions whose result becomes the exit
// code. The do/while makes it a single statement, usable as the body of the loop in RunCrowd.
#define EXPECT_OR_EXIT(n, condition)                                       \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "ipc_test_peer check %d: %s\n", n, #condition); \
      return n;                                                            \
    }                                                                      \
  } while (0)

// A request written byte by byte, as a hostile child would.
SandboxResult SendRaw(SharedMemIpcClient* client, uint64_t count, uint32_t string_size) {
  // Fills in the header and slots by hand instead of going through SendRequest, so COUNT and
  // STRING_SIZE can contradict what is really in the channel. The string bytes themselves are not
  // written, as the call answers only a length.
  uint8_t* buffer = client->AcquireChannel();
  if (!buffer) return kNoSpace;
  const uint32_t tag = static_cast<uint32_t>(kTestStringCall);
  std::memcpy(buffer, &tag, 4);
  std::memcpy(buffer + kRequestCountOffset, &count, 8);
  const ParamSlot slot = {kWideStringParam, 128, string_size};
  std::memcpy(buffer + kRequestSlotsOffset, &slot, sizeof(slot));
  // The second slot starts 12 bytes after the first and marks where the string ends: with
  // STRING_SIZE 4 it holds offset 128 + 4 = 132.
  const ParamSlot end = {0, 128 + string_size, 0};
  std::memcpy(buffer + kRequestSlotsOffset + 12, &end, sizeof(end));
  CallAnswer answer;
  const SandboxResult result = client->SignalAndWait(buffer, &answer);
  // The channel goes back after a refusal as well as a success, so the raw requests in RunPings do
  // not use up the channels; only kChannelError keeps it.
  if (result != kChannelError) client->ReleaseChannel(buffer);
  return result;
}

int RunPings(SharedMemIpcClient* client) {
  EXPECT_OR_EXIT(1, client->channel_count() == 7);
  CallAnswer answer;
  EXPECT_OR_EXIT(2, SendRequest(client, IpcTag::kPing1, &answer, uint32_t{5}) == kOk);
  EXPECT_OR_EXIT(3, answer.extended_count == 2 && answer.extended[1] == 10);
  uint32_t value = 7;
  EXPECT_OR_EXIT(4, SendRequest(client, IpcTag::kPing2, &answer, InOutBuffer{&value, 4}) == kOk);
  EXPECT_OR_EXIT(5, value == 21);
  char bytes[] = "abcde";
  const void* address = &value;
  // The explicit length 3 carries the NUL inside the text. A broker that measured the string by
  // its terminator would answer 1 and fail check 7.
  EXPECT_OR_EXIT(6, SendRequest(client, kTestEchoCall, &answer, std::wstring_view(L"x\0y", 3),
                                uint32_t{9}, address, InOutBuffer{bytes, 5}) == kOk);
  EXPECT_OR_EXIT(7, answer.extended[0] == 3 && answer.extended[2] == 9 &&
                        answer.extended[3] == reinterpret_cast<uintptr_t>(&value));
  EXPECT_OR_EXIT(8, std::strcmp(bytes, "edcba") == 0);
  // The broker knows which process it serves.
  EXPECT_OR_EXIT(9, answer.status == ::GetCurrentProcessId());
  // A well-formed raw request has to pass first. Each of the next three changes one value of it,
  // so their kBadIpc can be put down to that value alone.
  EXPECT_OR_EXIT(14, SendRaw(client, 1, 4) == kOk);
  EXPECT_OR_EXIT(10, SendRaw(client, 10, 4) == kBadIpc);
  // Five bytes are not a whole number of two-byte characters.
  EXPECT_OR_EXIT(11, SendRaw(client, 1, 5) == kBadIpc);
  EXPECT_OR_EXIT(12, SendRaw(client, 1, 2000) == kBadIpc);
  // The wrong types for a registered tag.
  EXPECT_OR_EXIT(13,
                 SendRequest(client, IpcTag::kPing1, &answer, std::wstring_view(L"5")) == kBadIpc);
  return 0;
}

// More callers than channels, all inside the blocking call at once.
int RunCrowd(SharedMemIpcClient* client) {
  // One more than the seven channels that RunPings checks for, so the callers cannot all hold a
  // channel at the same moment.
  constexpr int kCallers = 8;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  int failures[kCallers] = {};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([client, i, &failures] {
      CallAnswer answer;
      const SandboxResult result =
          SendRequest(client, kTestBlockingCall, &answer, static_cast<uint32_t>(i));
      // Every caller sends its own index and expects one more, so an answer handed to the wrong
      // caller shows up: caller 3 accepts only 4.
      failures[i] = result != kOk || answer.extended[0] != static_cast<uint64_t>(i) + 1;
    });
  }
  for (auto& thread : threads) thread.join();
  // Exit codes 20 to 27 name the caller that failed.
  for (int i = 0; i < kCallers; ++i) EXPECT_OR_EXIT(20 + i, failures[i] == 0);
  return 0;
}

int RunClient(HANDLE section, const std::wstring& scenario) {
  void* area = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kIpcAreaSize);
  EXPECT_OR_EXIT(90, area != nullptr);
  SharedMemIpcClient client(area);
  if (scenario == L"pings") return RunPings(&client);
  if (scenario == L"crowd") return RunCrowd(&client);
  return 91;
}

// Writes straight to the handle, past the buffer of stdio. The broker runs until it is killed, so
// text left in a buffer might never reach the test.
void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

int RunBroker(DWORD client_pid) {
  // Duplicating the section handle into the client below needs this access right.
  HANDLE client = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, client_pid);
  EXPECT_OR_EXIT(80, client != nullptr);
  HANDLE section =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kIpcAreaSize, nullptr);
  EXPECT_OR_EXIT(81, section != nullptr);
  void* area = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kIpcAreaSize);
  EXPECT_OR_EXIT(82, area != nullptr);
  // Never destroyed: the process is killed while serving.
  auto* pool = new WaitPool;
  auto* dispatcher = new IpcTestDispatcher;
  auto* server = new SharedMemIpcServer(client, client_pid, pool, dispatcher);
  // The server is set up before the handle is handed out, so a test that maps the area as soon as
  // it reads the first line finds it ready.
  EXPECT_OR_EXIT(83, server->Init(area, kIpcAreaSize, kIpcChannelSize));
  HANDLE client_section = nullptr;
  // The resulting value is valid only in the client's handle table. It is printed as a number for
  // the test to use, and must not be used or closed here.
  EXPECT_OR_EXIT(84, ::DuplicateHandle(::GetCurrentProcess(), section, client, &client_section,
                                       FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0));
  WriteLine(std::to_string(reinterpret_cast<uintptr_t>(client_section)));
  for (;;) {
    ::WaitForSingleObject(dispatcher->entered.Get(), INFINITE);
    WriteLine("entered");
  }
}

}  // namespace
}  // namespace sandbox

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"client") {
    // Parsed as 64-bit decimal, the form in which RunBroker prints its handle, so that no bits of
    // a handle are lost.
    HANDLE section =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wcstoui64(argv[2], nullptr, 10)));
    return sandbox::RunClient(section, argv[3]);
  }
  if (argc == 3 && std::wstring(argv[1]) == L"broker") {
    return sandbox::RunBroker(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  }
  std::fprintf(stderr, "usage: ipc_test_peer client SECTION SCENARIO | broker CLIENT_PID\n");
  return 2;
}
