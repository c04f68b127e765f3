#include "base/win/platform_gaps/process_handle_count.h"

#include <winternl.h>

#include <cstring>
#include <vector>

namespace base::win {
namespace {

constexpr SYSTEM_INFORMATION_CLASS kSystemExtendedHandleInformation =
    static_cast<SYSTEM_INFORMATION_CLASS>(64);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
// Header: handle count, reserved. Entry: object, process id, handle value,
// access, back trace index, type index, attributes, reserved.
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 40;
constexpr size_t kProcessIdOffset = 8;
// Wine reports no needed length, so the buffer grows by doubling.
constexpr size_t kFirstBufferSize = 2 << 20;
constexpr size_t kMaxBufferSize = 64 << 20;

}  // namespace

std::optional<DWORD> CountHandlesInTable(std::span<const uint8_t> table, uint64_t process_id) {
  if (table.size() < kHeaderSize) return std::nullopt;
  uint64_t count;
  std::memcpy(&count, table.data(), sizeof(count));
  if (count > (table.size() - kHeaderSize) / kEntrySize) return std::nullopt;
  DWORD handles = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t owner;
    std::memcpy(&owner, table.data() + kHeaderSize + i * kEntrySize + kProcessIdOffset,
                sizeof(owner));
    if (owner == process_id) ++handles;
  }
  return handles;
}

std::optional<DWORD> ProcessHandleCount(HANDLE process, DWORD process_id) {
  DWORD count = 0;
  if (GetProcessHandleCount(process, &count) && count != 0) return count;

  std::vector<uint8_t> buffer;
  for (size_t size = kFirstBufferSize; size <= kMaxBufferSize; size *= 2) {
    buffer.resize(size);
    ULONG returned = 0;
    const NTSTATUS status = NtQuerySystemInformation(
        kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(size), &returned);
    if (status == kStatusInfoLengthMismatch) continue;
    if (status < 0) return std::nullopt;
    std::optional<DWORD> counted = CountHandlesInTable(buffer, process_id);
    // A table that names no handle of a live process is no answer either.
    if (!counted || *counted == 0) return std::nullopt;
    return counted;
  }
  return std::nullopt;
}

}  // namespace base::win
