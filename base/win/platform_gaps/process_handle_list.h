// Stands in for the system-wide handle lists (SystemHandleInformation and
// SystemExtendedHandleInformation) where one process's handles are wanted
// under Wine. Wine 8's server reads past a handle table that is growing or
// going away while it builds those lists, so taking them while other processes
// start or end brings the server down and every process of the prefix hangs.
// Here each candidate handle value of the process is duplicated into this
// process with the same access: a value that duplicates is open, and the
// duplicate answers the object queries. The handle's attributes in the other
// process are not learnt this way (Wine ignores DUPLICATE_SAME_ATTRIBUTES).
#ifndef BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_LIST_H_
#define BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_LIST_H_

#include <windows.h>

#include <cstdint>
#include <functional>

namespace base::win::platform_gaps {

// True where the system-wide handle lists must not be taken: this process's
// ntdll is Wine's.
bool SystemHandleListsUnsafe();

// Calls VISIT with each handle value open in PROCESS, in ascending order, and
// a duplicate of it in this process with the same granted access. The
// duplicate is closed when VISIT returns, before the next value is tried, so
// PROCESS may be this process. PROCESS needs PROCESS_DUP_HANDLE access.
void ForEachHandleOfProcess(HANDLE process,
                            const std::function<void(uint32_t value, HANDLE duplicate)>& visit);

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_PROCESS_HANDLE_LIST_H_
