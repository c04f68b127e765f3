// A process for the snapshot tests to read: it loads the modules named on its
// command line, starts threads (one named), publishes a crash-info record with
// annotations, signals the event named first on its command line and waits.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "kestrel/snapshot/kestrel_info.h"

namespace {

// Builds in its own globals the linked structures that a reader in another process can follow from
// one record in the KSTRinfo section, then stays alive to be read. wmain loads the modules, fills
// the record, starts three threads and waits until the first has tried to name itself. Only then
// does it signal the event from its command line, because the reader may look at everything from
// that moment on.
struct Annotation {
  Annotation* link_node;
  const char* name;
  const void* value;
  uint32_t size;
  uint16_t type;
  uint16_t padding;
};
// Three 8-byte pointers and 4 + 2 + 2 bytes make 32, so there is no hidden padding. A build with
// 4-byte pointers stops here.
static_assert(sizeof(Annotation) == 32);

struct AnnotationList {
  Annotation* tail_pointer;
  Annotation head;
  Annotation tail;
};

struct UserStreamEntry {
  uint64_t next;
  uint64_t base_address;
  uint64_t size;
  uint32_t stream_type;
  uint32_t padding;
};

struct KestrelInfoRecord {
  uint32_t signature;
  uint32_t size;
  uint32_t version;
  uint32_t indirectly_referenced_memory_cap;
  uint32_t reserved;
  uint8_t kestrel_handler_behavior;
  uint8_t system_crash_reporter_forwarding;
  uint8_t gather_indirectly_referenced_memory;
  uint8_t reserved_2;
  uint64_t extra_memory_ranges;
  uint64_t simple_annotations;
  uint64_t user_data_minidump_stream_head;
  uint64_t annotations_list;
};
// Five 32-bit fields and four bytes take 24, which leaves the four 64-bit fields aligned: 24 + 32
// = 56.
static_assert(sizeof(KestrelInfoRecord) == 56);

__attribute__((section("KSTRinfo"), used))
KestrelInfoRecord g_kestrel_info = {kestrel::kKestrelInfoSignature,
                                    sizeof(KestrelInfoRecord),
                                    kestrel::kKestrelInfoVersion,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};

char g_dictionary[kestrel::kSimpleStringDictionarySize];
uint64_t g_ranges[kestrel::kSimpleAddressRangeBagEntries * 2];
char g_extra_memory[100] = "extra memory the client asked for";
char g_stream_bytes[] = "user stream contents";
UserStreamEntry g_streams[2];
AnnotationList g_list;
Annotation g_annotations[2];
const char g_value_1[] = "first value";
const uint32_t g_value_2 = 0xfeedf00d;

void SetDictionaryEntry(int index, const char* key, const char* value) {
  // A slot is a key field followed by a value field of equal size, so slot 5 starts at field 10.
  // strncpy zero-fills the rest of a field, but a text that fills it gets no terminator.
  char* entry = g_dictionary + index * 2 * kestrel::kSimpleStringDictionaryFieldSize;
  strncpy(entry, key, kestrel::kSimpleStringDictionaryFieldSize);
  strncpy(entry + kestrel::kSimpleStringDictionaryFieldSize, value,
          kestrel::kSimpleStringDictionaryFieldSize);
}

void PublishCrashInfo() {
  SetDictionaryEntry(0, "alpha", "one");
  // Slots 1 to 4 stay empty, so a reader that stopped at the first gap would miss this entry.
  SetDictionaryEntry(5, "beta", "two");
  g_ranges[0] = reinterpret_cast<uintptr_t>(g_extra_memory);
  g_ranges[1] = sizeof(g_extra_memory);

  g_streams[0] = {reinterpret_cast<uintptr_t>(&g_streams[1]),
                  reinterpret_cast<uintptr_t>(g_stream_bytes), sizeof(g_stream_bytes), 0x4b6b1234,
                  0};
  g_streams[1] = {0, 0, 0, 0x4b6b9999, 0};  // empty: adds nothing

  g_annotations[0] = {&g_annotations[1], "first", g_value_1, sizeof(g_value_1), 1, 0};
  g_annotations[1] = {&g_list.tail, "second", &g_value_2, sizeof(g_value_2), 0x8001, 0};
  g_list.tail_pointer = &g_list.tail;
  g_list.head = {&g_annotations[0], nullptr, nullptr, 0, 0, 0};
  // The chain runs head, "first", "second", tail, and the tail links to itself instead of to null.
  g_list.tail = {&g_list.tail, nullptr, nullptr, 0, 0, 0};

  g_kestrel_info.indirectly_referenced_memory_cap = 4096;
  g_kestrel_info.gather_indirectly_referenced_memory = 1;
  g_kestrel_info.extra_memory_ranges = reinterpret_cast<uintptr_t>(g_ranges);
  g_kestrel_info.simple_annotations = reinterpret_cast<uintptr_t>(g_dictionary);
  g_kestrel_info.user_data_minidump_stream_head = reinterpret_cast<uintptr_t>(&g_streams[0]);
  g_kestrel_info.annotations_list = reinterpret_cast<uintptr_t>(&g_list);
}

HANDLE g_named;

struct ThreadArgs {
  HANDLE never;
  bool named;
};

DWORD WINAPI ThreadMain(void* param) {
  const ThreadArgs args = *static_cast<ThreadArgs*>(param);
  // Each thread owns its arguments and frees them once it has copied them.
  delete static_cast<ThreadArgs*>(param);
  if (args.named) {
    using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    // Where the system lacks this function the thread stays unnamed, but the event below is still
    // set, so wmain does not hang.
    if (set_description) set_description(::GetCurrentThread(), L"kestrel named thread");
    ::SetEvent(g_named);
  }
  ::WaitForSingleObject(args.never, INFINITE);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  // "unload:PATH" loads a module and unloads it again.
  for (int i = 2; i < argc; ++i) {
    const bool unload = wcsncmp(argv[i], L"unload:", 7) == 0;
    HMODULE module = ::LoadLibraryW(unload ? argv[i] + 7 : argv[i]);
    if (!module) return 3;
    if (unload && !::FreeLibrary(module)) return 3;
  }
  PublishCrashInfo();

  // Nothing sets this event: the threads and wmain wait on it until the process is terminated from
  // outside.
  HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // This has to exist before the first thread starts, since that thread sets it.
  g_named = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (uintptr_t i = 0; i < 3; ++i) {
    ThreadArgs* args = new ThreadArgs{never, i == 0};
    if (!::CreateThread(nullptr, 0, ThreadMain, args, 0, nullptr)) return 5;
  }
  ::WaitForSingleObject(g_named, INFINITE);

  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  if (!ready || !::SetEvent(ready)) return 4;
  ::WaitForSingleObject(never, INFINITE);
  return 0;
}
