// A child for the minidump checks. "crash": faults on its main thread after
// filling its stack with a known pattern; the unhandled-exception filter
// records the exception the way a crash client does and reports where.
// "chain": faults in WalkInner, called by WalkMiddle, called by WalkOuter,
// and reports each function's address and the return address into each
// caller, so that a stack walk can be checked frame by frame.
// "run": stays alive. All start THREADS extra named threads and hold HEAP_MIB
// MiB of touched heap, then write a ready file and wait to be dumped.
//   minidump_test_child.exe crash|chain|run READY_FILE [THREADS [HEAP_MIB]]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace {

// The 16-byte record through which a handler finds the exception.
struct ExceptionInformation {
  uint64_t exception_pointers;
  uint32_t thread_id;
  uint32_t padding;
};

ExceptionInformation g_exception_information;
EXCEPTION_POINTERS g_pointers;
EXCEPTION_RECORD g_record;
CONTEXT g_context;
const wchar_t* g_ready_file;
// Return addresses into WalkMiddle, WalkOuter and wmain, in that order.
void* g_return_addresses[3];

}  // namespace

// Three frames of different shapes, kept apart: no inlining, and work after
// each call so that none becomes a jump.
extern "C" {
volatile int g_chain_depth;
volatile int* volatile g_fault_address = reinterpret_cast<volatile int*>(uintptr_t{0x10});

__attribute__((noinline)) void WalkInner(int value) {
  g_return_addresses[0] = __builtin_return_address(0);
  *g_fault_address = value;
  g_chain_depth = g_chain_depth + 1;
}

// Variable-length local storage: the frame is kept in rbp.
__attribute__((noinline)) void WalkMiddle(int size) {
  g_return_addresses[1] = __builtin_return_address(0);
  volatile char* buffer = static_cast<volatile char*>(__builtin_alloca(size));
  buffer[0] = static_cast<char>(size);
  WalkInner(buffer[0] + 1);
  g_chain_depth = g_chain_depth + buffer[size - 1];
}

// A frame larger than a page: the prologue probes the stack.
__attribute__((noinline)) void WalkOuter() {
  g_return_addresses[2] = __builtin_return_address(0);
  volatile char big[8192];
  big[0] = 40;
  WalkMiddle(big[0]);
  g_chain_depth = g_chain_depth + big[100];
}
}

namespace {

void WriteReady(const CONTEXT* context) {
  std::string text = "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  char line[128];
  snprintf(line, sizeof(line), "exception_information=0x%llx\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&g_exception_information)));
  text += line;
  snprintf(line, sizeof(line), "thread=%lu\n", GetCurrentThreadId());
  text += line;
  const void* functions[3] = {reinterpret_cast<void*>(&WalkInner),
                              reinterpret_cast<void*>(&WalkMiddle),
                              reinterpret_cast<void*>(&WalkOuter)};
  for (int i = 0; i < 3; ++i) {
    snprintf(line, sizeof(line), "function%d=0x%llx\nreturn%d=0x%llx\n", i,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(functions[i])), i,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_return_addresses[i])));
    text += line;
  }
  if (context) {
    snprintf(line, sizeof(line), "rip=0x%llx\nrsp=0x%llx\n",
             static_cast<unsigned long long>(context->Rip),
             static_cast<unsigned long long>(context->Rsp));
    text += line;
    text += "stack=";
    const uint8_t* stack = reinterpret_cast<const uint8_t*>(context->Rsp);
    for (int i = 0; i < 64; ++i) {
      snprintf(line, sizeof(line), "%02x", stack[i]);
      text += line;
    }
    text += "\n";
  }
  // Written under a temporary name and renamed, so a reader never sees half a file.
  std::wstring temporary = std::wstring(g_ready_file) + L".tmp";
  {
    base::win::ScopedHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) ExitProcess(3);
    DWORD written;
    WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  MoveFileExW(temporary.c_str(), g_ready_file, MOVEFILE_REPLACE_EXISTING);
}

LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) {
  // Copies stay valid while the faulting frame is kept below this one.
  g_record = *pointers->ExceptionRecord;
  g_context = *pointers->ContextRecord;
  g_pointers.ExceptionRecord = &g_record;
  g_pointers.ContextRecord = &g_context;
  g_exception_information.exception_pointers = reinterpret_cast<uintptr_t>(&g_pointers);
  g_exception_information.thread_id = GetCurrentThreadId();
  WriteReady(pointers->ContextRecord);
  Sleep(INFINITE);
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI Idle(void*) {
  Sleep(INFINITE);
  return 0;
}

__attribute__((noinline)) void Crash() {
  volatile uint8_t pattern[256];
  for (int i = 0; i < 256; ++i) pattern[i] = static_cast<uint8_t>(0xA0 ^ i);
  // Through a volatile pointer the compiler cannot see the address.
  volatile int* volatile target = nullptr;
  target = reinterpret_cast<volatile int*>(uintptr_t{0x10});
  *target = pattern[7];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  bool crash = wcscmp(argv[1], L"crash") == 0;
  bool chain = wcscmp(argv[1], L"chain") == 0;
  g_ready_file = argv[2];
  int threads = argc > 3 ? _wtoi(argv[3]) : 2;
  size_t heap_mib = argc > 4 ? static_cast<size_t>(_wtoi(argv[4])) : 0;

  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  for (int i = 0; i < threads; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr);
    if (!thread) return 4;
    if (set_description) {
      std::wstring name = L"idle " + std::to_wstring(i);
      set_description(thread, name.c_str());
    }
  }
  std::vector<uint8_t*> heap;
  for (size_t i = 0; i < heap_mib; ++i) {
    uint8_t* block = static_cast<uint8_t*>(malloc(1 << 20));
    if (!block) return 5;
    memset(block, static_cast<int>(i), 1 << 20);
    heap.push_back(block);
  }

  if (crash || chain) {
    SetUnhandledExceptionFilter(Filter);
    if (chain) {
      WalkOuter();
    } else {
      Crash();
    }
    return 6;
  }
  WriteReady(nullptr);
  Sleep(INFINITE);
  return 0;
}
