// The ntdll functions a sandboxed child's interceptors call. The broker
// resolves them in its own ntdll (the child's is at the same address) and
// writes the table into the child, so the child never resolves ntdll itself,
// not even while its loader runs.
#ifndef SANDBOX_WIN_SRC_COMMON_NT_FUNCTION_TABLE_H_
#define SANDBOX_WIN_SRC_COMMON_NT_FUNCTION_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/target_variables.h"

namespace sandbox {

enum NtSlot : size_t {
  kNtTableFilled = 0,
  kNtAllocateVirtualMemorySlot,
  kNtCreateFileSlot,
  kNtCreateSectionSlot,
  kNtCloseSlot,
  kNtDuplicateObjectSlot,
  kNtFreeVirtualMemorySlot,
  kNtMapViewOfSectionSlot,
  kNtOpenThreadSlot,
  kNtOpenProcessTokenExSlot,
  kNtProtectVirtualMemorySlot,
  kNtQueryAttributesFileSlot,
  kNtQueryFullAttributesFileSlot,
  kNtQueryObjectSlot,
  kNtQuerySectionSlot,
  kNtQueryVirtualMemorySlot,
  kNtSetInformationFileSlot,
  kNtSignalAndWaitForSingleObjectSlot,
  kNtUnmapViewOfSectionSlot,
  kNtWaitForSingleObjectSlot,
  kRtlAllocateHeapSlot,
  kRtlAnsiStringToUnicodeStringSlot,
  kRtlCompareUnicodeStringSlot,
  kRtlCreateHeapSlot,
  kRtlDestroyHeapSlot,
  kRtlFreeHeapSlot,
  kRtlNtStatusToDosErrorSlot,
  kStrnicmpSlot,
  kStrlenSlot,
  kWcslenSlot,
  kMemcpySlot,
  kNtSlotCount,
};
static_assert(kNtSlotCount * 8 == kNtFunctionTableSize);

// The ntdll export names of slots 1 and up, in slot order.
extern const char* const kNtFunctionNames[kNtSlotCount - 1];

// Fills TABLE from this process's ntdll; a missing export is fatal.
void FillNtFunctionTable(uint8_t (&table)[kNtFunctionTableSize]);

// This process's table entry for SLOT, as function type F; null before the
// broker wrote the table.
template <typename F>
F NtFunction(NtSlot slot) {
  const auto* entries = reinterpret_cast<const volatile uint64_t*>(g_nt_function_table);
  return reinterpret_cast<F>(static_cast<uintptr_t>(entries[slot]));
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_NT_FUNCTION_TABLE_H_
