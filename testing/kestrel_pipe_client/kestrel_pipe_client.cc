// A crash handler client that speaks the pipe protocol with nothing but raw
// Win32 calls and its own byte layout, for tests of the handler's server.
//
//   kestrel_pipe_client.exe PIPE_NAME|- [CLAIMED_PID]
//
// Registers (claiming its own id unless told otherwise) and writes one line
// to standard output:
//   registered CRASH NONCRASH COMPLETED EVENTS_OK CRASH_INFO NONCRASH_INFO
// (hexadecimal handle values as received, 1 when all three are events here,
// and the addresses it registered), or "refused ERROR". Then obeys lines on
// standard input: "crash" records its thread in the crash record, sets the
// crash event and waits to be ended; "noncrash" sets the non-crash event and
// answers "completed" or "timeout"; "exit" or the end of input ends it.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Record {  // 16 bytes, read by the handler
  uint64_t exception_pointers;
  uint32_t thread_id;
  uint32_t padding;
};

alignas(16) Record g_crash_record;
alignas(16) Record g_non_crash_record;

void Put(uint8_t* bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::string ReadLine() {
  std::string line;
  char c;
  DWORD read = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) && read == 1) {
    if (c == '\n') return line;
    if (c != '\r') line.push_back(c);
  }
  return line.empty() ? "exit" : line;
}

bool IsEvent(HANDLE handle) {
  alignas(8) uint8_t buffer[512];
  ULONG length = 0;
  if (::NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof(buffer), &length) != 0)
    return false;
  const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  return std::wstring(type->TypeName.Buffer, type->TypeName.Length / 2) == L"Event";
}

HANDLE ToHandle(const uint8_t* reply, size_t offset) {
  int32_t value;
  std::memcpy(&value, reply + offset, 4);
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const DWORD pid = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : ::GetCurrentProcessId();
  // "-": only a process to watch; it waits for "exit".
  if (std::wstring(argv[1]) == L"-") {
    WriteLine("waiting");
    while (ReadLine() != "exit") {
    }
    return 0;
  }

  HANDLE pipe = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY &&
      ::WaitNamedPipeW(argv[1], 10000)) {
    pipe = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    WriteLine("refused open " + std::to_string(::GetLastError()));
    return 3;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  uint8_t request[36] = {};
  Put(request, 0, 0, 4);  // register
  Put(request, 4, 1, 4);  // version
  Put(request, 8, pid, 4);
  Put(request, 12, reinterpret_cast<uintptr_t>(&g_crash_record), 8);
  Put(request, 20, reinterpret_cast<uintptr_t>(&g_non_crash_record), 8);
  uint8_t reply[12] = {};
  DWORD read = 0;
  if (!::TransactNamedPipe(pipe, request, sizeof(request), reply, sizeof(reply), &read, nullptr) ||
      read != sizeof(reply)) {
    WriteLine("refused " + std::to_string(::GetLastError()));
    return 4;
  }

  HANDLE crash = ToHandle(reply, 0);
  HANDLE non_crash = ToHandle(reply, 4);
  HANDLE completed = ToHandle(reply, 8);
  char line[256];
  std::snprintf(line, sizeof(line), "registered %x %x %x %d %llx %llx",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(crash)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(non_crash)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(completed)),
                IsEvent(crash) && IsEvent(non_crash) && IsEvent(completed) ? 1 : 0,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&g_crash_record)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&g_non_crash_record)));
  WriteLine(line);

  while (true) {
    const std::string command = ReadLine();
    if (command == "crash") {
      g_crash_record.exception_pointers = 0x5eed;
      g_crash_record.thread_id = ::GetCurrentThreadId();
      ::SetEvent(crash);
      ::Sleep(INFINITE);
    } else if (command == "noncrash") {
      g_non_crash_record.thread_id = ::GetCurrentThreadId();
      ::SetEvent(non_crash);
      WriteLine(::WaitForSingleObject(completed, 10000) == WAIT_OBJECT_0 ? "completed" : "timeout");
    } else {
      return 0;
    }
  }
}
