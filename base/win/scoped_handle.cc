#include "base/win/scoped_handle.h"

#include "base/logging.h"
#include "base/win/scoped_handle_verifier.h"

namespace base::win {

void HandleTraits::CloseOrDie(HANDLE handle) {
  // Our verifier stops the process itself; one shared by the main library
  // may only report the failure.
  PCHECK(GetHandleVerifier()->CloseHandle(handle)) << "CloseHandle";
}

ScopedHandle DuplicateOwnHandle(HANDLE handle, bool inheritable) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0,
                         inheritable, DUPLICATE_SAME_ACCESS)) {
    return ScopedHandle();
  }
  return ScopedHandle(copy);
}

}  // namespace base::win
