// Stands in for GetProcessHandleCount, which Wine answers with success and a
// count of 0: the handles of the process are counted in the system's handle
// table instead.
#ifndef BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_COUNT_H_
#define BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_COUNT_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace base::win {

// GetProcessHandleCount, unless it reports no handles at all (a process has
// at least one while it can be asked), in which case the system handle table's
// entries for `process_id`. None when neither answers.
std::optional<DWORD> ProcessHandleCount(HANDLE process, DWORD process_id);

// The entries of a SystemExtendedHandleInformation buffer that belong to
// `process_id`; none when the buffer is malformed.
std::optional<DWORD> CountHandlesInTable(std::span<const uint8_t> table, uint64_t process_id);

}  // namespace base::win

#endif  // BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_COUNT_H_
