/*
 * Finds a process's open handles by trying to duplicate each candidate value that
 * WalkCandidateHandleValues offers. The callback's result steers that walk: true marks the value
 * as open and extends the search beyond it.
 */
#include "base/win/platform_gaps/process_handle_list.h"

#include "base/win/platform_gaps/process_handle_table.h"
#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "base/win/scoped_handle.h"

namespace base::win::platform_gaps {

bool SystemHandleListsUnsafe() { return RunningUnderWine(); }

void ForEachHandleOfProcess(HANDLE process,
                            const std::function<void(uint32_t value, HANDLE duplicate)>& visit) {
  WalkCandidateHandleValues([&](uint32_t value) {
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                           ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      // A value that cannot be duplicated counts as free, and VISIT is not called for it.
      return false;
    }
    // VISIT only borrows the duplicate and must not close it or keep it.
    const ScopedHandle owned(duplicate);
    visit(value, owned.Get());
    return true;
  });
}

}  // namespace base::win::platform_gaps
