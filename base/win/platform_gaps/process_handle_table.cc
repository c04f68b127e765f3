#include "base/win/platform_gaps/process_handle_table.h"

#include <winternl.h>

namespace base::win::platform_gaps {
namespace {

constexpr PROCESSINFOCLASS kProcessHandleTable = static_cast<PROCESSINFOCLASS>(58);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// Wine hands out handle values 4, 8, 12, ... and reuses the lowest free one,
// so the open values stay packed at the bottom. Every value up to
// kAlwaysProbed is asked about, and beyond the highest open one found a run of
// kFreeRunAtEnd values must be free before the search ends.
constexpr uint32_t kHandleStep = 4;
constexpr uint32_t kAlwaysProbed = 2048 * kHandleStep;
constexpr uint32_t kFreeRunAtEnd = 2048 * kHandleStep;
constexpr uint32_t kHighestValue = 0x00FFFFFF * kHandleStep;

LONG QueryByProbing(uint32_t* handles, ULONG buffer_bytes, ULONG* return_length) {
  const size_t capacity = buffer_bytes / sizeof(uint32_t);
  size_t found = 0;
  WalkCandidateHandleValues([&](uint32_t value) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), &flags))
      return false;
    if (found < capacity) handles[found] = value;
    ++found;
    return true;
  });
  *return_length = static_cast<ULONG>(found * sizeof(uint32_t));
  return found > capacity ? kStatusInfoLengthMismatch : 0;
}

}  // namespace

LONG QueryOwnProcessHandleTable(uint32_t* handles, ULONG buffer_bytes, ULONG* return_length) {
  const LONG status = ::NtQueryInformationProcess(::GetCurrentProcess(), kProcessHandleTable,
                                                  handles, buffer_bytes, return_length);
  if (status != kStatusInvalidInfoClass && status != kStatusNotImplemented) return status;
  return QueryByProbing(handles, buffer_bytes, return_length);
}

void WalkCandidateHandleValues(const std::function<bool(uint32_t value)>& is_open) {
  uint32_t highest_open = 0;
  for (uint32_t value = kHandleStep;
       value <= kHighestValue && (value <= kAlwaysProbed || value - highest_open <= kFreeRunAtEnd);
       value += kHandleStep) {
    if (is_open(value)) highest_open = value;
  }
}

}  // namespace base::win::platform_gaps
