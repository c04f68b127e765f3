#include "base/win/platform_gaps/process_handle_table.h"

#include <winternl.h>

#include <vector>

namespace base::win::platform_gaps {
namespace {

constexpr PROCESSINFOCLASS kProcessHandleTable = static_cast<PROCESSINFOCLASS>(58);
constexpr SYSTEM_INFORMATION_CLASS kSystemHandleInformation =
    static_cast<SYSTEM_INFORMATION_CLASS>(16);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusNoMemory = static_cast<LONG>(0xC0000017);
constexpr LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);

struct SystemHandleEntry {
  USHORT process_id;
  USHORT creator_back_trace_index;
  UCHAR object_type_index;
  UCHAR handle_attributes;
  USHORT handle_value;
  void* object;
  ULONG granted_access;
};
static_assert(sizeof(SystemHandleEntry) == 24);

struct SystemHandleList {
  ULONG count;
  SystemHandleEntry entries[1];
};

constexpr size_t kFirstListBytes = 256 * 1024;
constexpr size_t kMaxListBytes = 64 * 1024 * 1024;

LONG QueryBySystemList(uint32_t* handles, ULONG buffer_bytes, ULONG* return_length) {
  const DWORD own_id = ::GetCurrentProcessId();
  // The list carries 16-bit process ids.
  if (own_id > 0xFFFF) return kStatusNotSupported;
  std::vector<uint8_t> list(kFirstListBytes);
  LONG status = 0;
  ULONG list_length = 0;
  for (;;) {
    status = ::NtQuerySystemInformation(kSystemHandleInformation, list.data(),
                                        static_cast<ULONG>(list.size()), &list_length);
    if (status != kStatusInfoLengthMismatch) break;
    if (list.size() >= kMaxListBytes) return kStatusNoMemory;
    list.resize(list.size() * 2);
  }
  if (status < 0) return status;
  const auto* header = reinterpret_cast<const SystemHandleList*>(list.data());
  const size_t room =
      (list.size() - offsetof(SystemHandleList, entries)) / sizeof(SystemHandleEntry);
  const size_t count = header->count < room ? header->count : room;

  const size_t capacity = buffer_bytes / sizeof(uint32_t);
  size_t found = 0;
  for (size_t i = 0; i < count; ++i) {
    const SystemHandleEntry& entry = header->entries[i];
    if (entry.process_id != own_id) continue;
    if (found < capacity) handles[found] = entry.handle_value;
    ++found;
  }
  *return_length = static_cast<ULONG>(found * sizeof(uint32_t));
  return found > capacity ? kStatusInfoLengthMismatch : 0;
}

}  // namespace

LONG QueryOwnProcessHandleTable(uint32_t* handles, ULONG buffer_bytes, ULONG* return_length) {
  const LONG status = ::NtQueryInformationProcess(::GetCurrentProcess(), kProcessHandleTable,
                                                  handles, buffer_bytes, return_length);
  if (status != kStatusInvalidInfoClass && status != kStatusNotImplemented) return status;
  return QueryBySystemList(handles, buffer_bytes, return_length);
}

}  // namespace base::win::platform_gaps
