/*
 * Resolves a fixed list of ntdll exports by name and stores their addresses as 8-byte entries in a
 * byte table, with entry 0 as the "filled" flag.
 */
#include "sandbox/win/src/common/nt_function_table.h"

#include <windows.h>

#include <cstring>

#include "base/logging.h"

namespace sandbox {

// Must stay in NtSlot order: name 0 goes to slot 1 (byte 8), "memcpy" at index 29 to slot 30 (byte
// 240). A dropped name compiles but shifts the later ones.
const char* const kNtFunctionNames[kNtSlotCount - 1] = {
    "NtAllocateVirtualMemory",
    "NtCreateFile",
    "NtCreateSection",
    "NtClose",
    "NtDuplicateObject",
    "NtFreeVirtualMemory",
    "NtMapViewOfSection",
    "NtOpenThread",
    "NtOpenProcessTokenEx",
    "NtProtectVirtualMemory",
    "NtQueryAttributesFile",
    "NtQueryFullAttributesFile",
    "NtQueryObject",
    "NtQuerySection",
    "NtQueryVirtualMemory",
    "NtSetInformationFile",
    "NtSignalAndWaitForSingleObject",
    "NtUnmapViewOfSection",
    "NtWaitForSingleObject",
    "RtlAllocateHeap",
    "RtlAnsiStringToUnicodeString",
    "RtlCompareUnicodeString",
    "RtlCreateHeap",
    "RtlDestroyHeap",
    "RtlFreeHeap",
    "RtlNtStatusToDosError",
    "_strnicmp",
    "strlen",
    "wcslen",
    "memcpy",
};

void FillNtFunctionTable(uint8_t (&table)[kNtFunctionTableSize]) {
  uint64_t filled = 0;
  std::memcpy(&filled, table, sizeof(filled));
  if (filled) return;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  CHECK(ntdll);
  for (size_t slot = 1; slot < kNtSlotCount; ++slot) {
    const FARPROC function = ::GetProcAddress(ntdll, kNtFunctionNames[slot - 1]);
    CHECK(function);
    const uint64_t address = reinterpret_cast<uintptr_t>(function);
    std::memcpy(table + slot * 8, &address, sizeof(address));
  }
  // Set after the loop, so a table marked filled has all its addresses.
  filled = 1;
  std::memcpy(table, &filled, sizeof(filled));
}

}  // namespace sandbox
