// A child for the minidump checks. "crash": faults on its main thread after
// filling its stack with a known pattern; the unhandled-exception filter
// records the exception the way a crash client does and reports where.
// "chain": faults in WalkInner, called by WalkMiddle, called by WalkOuter,
// and reports each function's address and the return address into each
// caller, so that a stack walk can be checked frame by frame.
// "run": stays alive. All start THREADS extra named threads and hold HEAP_MIB
// MiB of touched heap, then write a ready file and wait to be dumped.
// "deep": THREADS threads block at known call depths, each frame holding a
// known word and the deepest a text marker, and one more thread blocks with
// its stack pointer in a heap block; the ready file says where all that is.
// "churn": THREADS threads start and end short threads without pause, in
// batches of 16, as a busy browser does; READY_FILE.beat counts them.
//   minidump_test_child.exe crash|chain|run|deep|churn READY_FILE [THREADS [HEAP_MIB]]
#include <windows.h>

#include <atomic>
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

void WriteReadyText(const std::string& text);
void WriteWhole(const std::wstring& path, const std::string& text);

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
  WriteReadyText(text);
}

void WriteReadyText(const std::string& text) { WriteWhole(g_ready_file, text); }

void WriteWhole(const std::wstring& path, const std::string& text) {
  // Written under a temporary name and renamed, so a reader never sees half a file.
  std::wstring temporary = path + L".tmp";
  {
    base::win::ScopedHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) ExitProcess(3);
    DWORD written;
    WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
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

// Where a "deep" thread's frames lie, for the ready file.
struct DeepThread {
  static constexpr int kMaxDepth = 64;
  int depth = 0;
  DWORD id = 0;
  uintptr_t stack_base = 0;
  uintptr_t slots[kMaxDepth] = {};
  uintptr_t marker = 0;
  HANDLE ready = nullptr;
  uint64_t sum = 0;
};

constexpr uint64_t kSlotWord = 0x5107000000000000ull;

// This thread's own NT_TIB, the start of its TEB (its self pointer at gs:0x30).
const NT_TIB* OwnTib() {
  const NT_TIB* tib;
  __asm__("mov %%gs:0x30, %0" : "=r"(tib));
  return tib;
}

uintptr_t StackBase() { return reinterpret_cast<uintptr_t>(OwnTib()->StackBase); }
uintptr_t StackLimit() { return reinterpret_cast<uintptr_t>(OwnTib()->StackLimit); }

__attribute__((noinline)) void Descend(DeepThread* thread, int level) {
  volatile uint64_t slot = kSlotWord | (static_cast<uint64_t>(thread->id) << 16) | level;
  thread->slots[level] = reinterpret_cast<uintptr_t>(&slot);
  if (level + 1 < thread->depth) {
    Descend(thread, level + 1);
  } else {
    volatile char marker[32];
    snprintf(const_cast<char*>(marker), sizeof(marker), "deep marker %lu", thread->id);
    thread->marker = reinterpret_cast<uintptr_t>(marker);
    SetEvent(thread->ready);
    Sleep(INFINITE);
  }
  thread->sum += slot;  // used after the call, so the call is no tail call
}

DWORD WINAPI Deep(void* parameter) {
  auto* thread = static_cast<DeepThread*>(parameter);
  thread->id = GetCurrentThreadId();
  thread->stack_base = StackBase();
  Descend(thread, 0);
  return 0;
}

struct OffStackThread {
  DWORD id = 0;
  uintptr_t stack_limit = 0;
  uintptr_t stack_base = 0;
  uintptr_t block = 0;
  size_t block_size = 1 << 16;
  HANDLE ready = nullptr;
};

[[noreturn]] void SignalAndBlock(HANDLE ready) {
  SetEvent(ready);
  for (;;) Sleep(INFINITE);
}

DWORD WINAPI OffStack(void* parameter) {
  auto* thread = static_cast<OffStackThread*>(parameter);
  thread->id = GetCurrentThreadId();
  thread->stack_limit = StackLimit();
  thread->stack_base = StackBase();
  auto* block = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, thread->block_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!block) ExitProcess(7);
  thread->block = reinterpret_cast<uintptr_t>(block);
  uint8_t* top = block + thread->block_size - 256;  // 16-byte aligned, room for the callee
  __asm__ volatile("mov %0, %%rsp\n\tcall *%1"
                   :
                   : "r"(top), "a"(&SignalAndBlock), "c"(thread->ready)
                   : "memory");
  __builtin_unreachable();
}

std::string Hex(uintptr_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// deepN=ID:STACK_BASE:MARKER:SLOT0,SLOT1,...   offstack=ID:STACK_LIMIT:STACK_BASE:BLOCK:SIZE
int RunDeep(int threads) {
  std::vector<DeepThread> deep(threads);
  std::string text = "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  for (int i = 0; i < threads; ++i) {
    deep[i].depth = 4 + 6 * i;
    if (deep[i].depth > DeepThread::kMaxDepth) return 8;
    deep[i].ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!CreateThread(nullptr, 0, Deep, &deep[i], 0, nullptr)) return 4;
  }
  OffStackThread off;
  off.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!CreateThread(nullptr, 0, OffStack, &off, 0, nullptr)) return 4;
  for (int i = 0; i < threads; ++i) WaitForSingleObject(deep[i].ready, INFINITE);
  WaitForSingleObject(off.ready, INFINITE);
  for (int i = 0; i < threads; ++i) {
    text += "deep" + std::to_string(i) + "=" + std::to_string(deep[i].id) + ":" +
            Hex(deep[i].stack_base) + ":" + Hex(deep[i].marker) + ":";
    for (int level = 0; level < deep[i].depth; ++level) {
      text += (level ? "," : "") + Hex(deep[i].slots[level]);
    }
    text += "\n";
  }
  text += "offstack=" + std::to_string(off.id) + ":" + Hex(off.stack_limit) + ":" +
          Hex(off.stack_base) + ":" + Hex(off.block) + ":" + Hex(off.block_size) + "\n";
  WriteReadyText(text);
  Sleep(INFINITE);
  return 0;
}

DWORD WINAPI Short(void*) { return 0; }

std::atomic<uint64_t> g_short_threads_ended{0};

DWORD WINAPI Spawn(void*) {
  for (;;) {
    HANDLE batch[16];
    DWORD started = 0;
    for (int i = 0; i < 16; ++i) {
      if (HANDLE thread = CreateThread(nullptr, 0, Short, nullptr, 0, nullptr)) {
        batch[started++] = thread;
      }
    }
    WaitForMultipleObjects(started, batch, TRUE, INFINITE);
    for (DWORD i = 0; i < started; ++i) base::win::ScopedHandle closing(batch[i]);
    g_short_threads_ended += started;
  }
}

int RunChurn(int threads) {
  for (int i = 0; i < threads; ++i) {
    if (!CreateThread(nullptr, 0, Spawn, nullptr, 0, nullptr)) return 4;
  }
  WriteReady(nullptr);
  // READY_FILE.beat: how many short threads have ended so far, every 100 ms,
  // so that a frozen process can be told from a running one.
  for (;;) {
    WriteWhole(std::wstring(g_ready_file) + L".beat", std::to_string(g_short_threads_ended.load()));
    Sleep(100);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  bool crash = wcscmp(argv[1], L"crash") == 0;
  bool chain = wcscmp(argv[1], L"chain") == 0;
  g_ready_file = argv[2];
  int threads = argc > 3 ? _wtoi(argv[3]) : 2;
  if (wcscmp(argv[1], L"deep") == 0) return RunDeep(threads);
  if (wcscmp(argv[1], L"churn") == 0) return RunChurn(threads);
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
