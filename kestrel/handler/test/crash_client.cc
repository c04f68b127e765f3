// A crash handler client that registers over the pipe with raw Win32 calls
// and then fails the way it is told:
//
//   kestrel_crash_client.exe PIPE_NAME MODE INFO_FILE
//
// MODE "av": an access violation, found by the client's unhandled-exception
// filter, which writes the faulting thread and address to INFO_FILE and asks
// for a dump. MODE "garbage": asks for a dump with an exception pointer that
// points at nothing. Either way it waits to be ended by the handler. MODE
// "idle" registers nowhere and only waits to be ended.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/win/scoped_handle.h"

namespace {

struct Record {  // the 16-byte record the handler reads
  uint64_t exception_pointers;
  uint32_t thread_id;
  uint32_t padding;
};

alignas(16) Record g_crash_record;
alignas(16) Record g_non_crash_record;
HANDLE g_crash_event = nullptr;
const wchar_t* g_info_path = nullptr;

void Put(uint8_t* bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
  char text[128];
  const int length =
      std::snprintf(text, sizeof(text), "thread %lu\naddress 0x%llx\n", ::GetCurrentThreadId(),
                    static_cast<unsigned long long>(
                        reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress)));
  {
    // The filter never returns: the file is closed here, before the dump is asked for.
    const base::win::ScopedHandle file(
        ::CreateFileW(g_info_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    ::WriteFile(file.Get(), text, static_cast<DWORD>(length), &written, nullptr);
  }
  g_crash_record.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  g_crash_record.thread_id = ::GetCurrentThreadId();
  ::SetEvent(g_crash_event);
  ::Sleep(INFINITE);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  g_info_path = argv[3];
  // "idle": a process to dump without a crash; it waits to be ended.
  if (std::wstring(argv[2]) == L"idle") ::Sleep(INFINITE);
  const base::win::ScopedHandle pipe(
      ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe.is_valid()) return 3;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr);
  uint8_t request[36] = {};
  Put(request, 0, 0, 4);  // register
  Put(request, 4, 1, 4);  // version
  Put(request, 8, ::GetCurrentProcessId(), 4);
  Put(request, 12, reinterpret_cast<uintptr_t>(&g_crash_record), 8);
  Put(request, 20, reinterpret_cast<uintptr_t>(&g_non_crash_record), 8);
  uint8_t reply[12] = {};
  DWORD read = 0;
  if (!::TransactNamedPipe(pipe.Get(), request, sizeof(request), reply, sizeof(reply), &read,
                           nullptr) ||
      read != sizeof(reply)) {
    return 4;
  }
  int32_t crash_event;
  std::memcpy(&crash_event, reply, sizeof(crash_event));
  g_crash_event = reinterpret_cast<HANDLE>(static_cast<intptr_t>(crash_event));

  if (std::wstring(argv[2]) == L"garbage") {
    g_crash_record.exception_pointers = 0x5eed0;
    g_crash_record.thread_id = ::GetCurrentThreadId();
    ::SetEvent(g_crash_event);
    ::Sleep(INFINITE);
  }
  ::SetUnhandledExceptionFilter(&CrashFilter);
  // An address the compiler cannot see through, so the store is a real fault.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 5;
}
