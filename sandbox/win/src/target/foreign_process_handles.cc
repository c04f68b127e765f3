/*
 * Takes a snapshot of the handle values open in this process and picks out those that name a
 * process or thread elsewhere. FindForeignProcessHandles filters what OwnHandleValues returns, so
 * a handle opened after the snapshot is not seen. If the snapshot fails, both return null, which
 * differs from an empty list.
 */
#include "sandbox/win/src/target/foreign_process_handles.h"

#include <windows.h>

#include <winternl.h>

#include <string>

#include "base/win/object_type.h"
#include "base/win/platform_gaps/process_handle_table.h"

namespace sandbox {
namespace {

// Room for handles opened by other threads between the count and the list.
constexpr DWORD kHandlesBeyondCount = 1000;

}  // namespace

std::optional<std::vector<uint32_t>> OwnHandleValues() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return std::nullopt;
  // With 200 handles counted, the buffer has 1200 slots, or 4800 bytes.
  std::vector<uint32_t> handles(count + kHandlesBeyondCount);
  ULONG return_length = 0;
  const LONG status = base::win::platform_gaps::QueryOwnProcessHandleTable(
      handles.data(), static_cast<ULONG>(handles.size() * sizeof(uint32_t)), &return_length);
  if (status < 0 || return_length > handles.size() * sizeof(uint32_t)) {
    ::SetLastError(status < 0 ? ::RtlNtStatusToDosError(status) : ERROR_INSUFFICIENT_BUFFER);
    return std::nullopt;
  }
  // The returned length is in bytes: 800 bytes leave 200 values.
  handles.resize(return_length / sizeof(uint32_t));
  return handles;
}

std::optional<std::vector<uint32_t>> FindForeignProcessHandles() {
  std::optional<std::vector<uint32_t>> handles = OwnHandleValues();
  if (!handles) return std::nullopt;
  const DWORD self = ::GetCurrentProcessId();
  std::vector<uint32_t> foreign;
  for (uint32_t value : *handles) {
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    const std::optional<std::wstring> type = base::win::GetObjectTypeName(handle);
    if (!type) continue;
    // Both ID calls return 0 on failure, which never equals this process's own ID, so an
    // unreadable handle lands in the list.
    if ((*type == L"Process" && ::GetProcessId(handle) != self) ||
        (*type == L"Thread" && ::GetProcessIdOfThread(handle) != self)) {
      foreign.push_back(value);
    }
  }
  return foreign;
}

}  // namespace sandbox
