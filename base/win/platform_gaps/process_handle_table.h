// Stands in for NtQueryInformationProcess(ProcessHandleTable), which Wine
// lacks (STATUS_INVALID_INFO_CLASS): there this process's handles are taken
// from the system-wide SystemHandleInformation list, filtered by process id.
#ifndef BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_TABLE_H_
#define BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_TABLE_H_

#include <windows.h>

#include <cstdint>

namespace base::win::platform_gaps {

// As NtQueryInformationProcess(current process, ProcessHandleTable, ...):
// fills HANDLES with this process's handle values, one 32-bit value each, and
// RETURN_LENGTH with the bytes written (or needed, with
// STATUS_INFO_LENGTH_MISMATCH). Returns an NTSTATUS.
LONG QueryOwnProcessHandleTable(uint32_t* handles, ULONG buffer_bytes, ULONG* return_length);

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_TABLE_H_
