// Stands in for NtQueryInformationProcess(ProcessHandleTable), which Wine
// lacks (STATUS_INVALID_INFO_CLASS). There this process's handle values are
// found by asking the system about each candidate value in turn. The
// system-wide SystemHandleInformation list would be the obvious source, but
// Wine 8's server crashes when that list is taken while other processes start
// or end, which in a browser is always the case.
#ifndef BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_TABLE_H_
#define BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_TABLE_H_

#include <windows.h>

#include <cstdint>
#include <functional>

namespace base::win::platform_gaps {

// As NtQueryInformationProcess(current process, ProcessHandleTable, ...):
// fills HANDLES with this process's handle values, one 32-bit value each, and
// RETURN_LENGTH with the bytes written (or needed, with
// STATUS_INFO_LENGTH_MISMATCH). Returns an NTSTATUS.
LONG QueryOwnProcessHandleTable(uint32_t* handles, ULONG buffer_bytes, ULONG* return_length);

// The one walk over the handle values a process may have open, for any
// process: calls IS_OPEN with each candidate value in ascending order, and
// IS_OPEN says whether that value is open. The walk ends once a long run of
// values past the highest open one has been found free.
void WalkCandidateHandleValues(const std::function<bool(uint32_t value)>& is_open);

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_TABLE_H_
