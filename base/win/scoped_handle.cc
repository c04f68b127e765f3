#include "base/win/scoped_handle.h"

#include "base/win/scoped_handle_verifier.h"

namespace base::win {

bool HandleTraits::CloseHandle(HANDLE handle) { return GetHandleVerifier()->CloseHandle(handle); }

ScopedHandle DuplicateOwnHandle(HANDLE handle, bool inheritable) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0,
                         inheritable, DUPLICATE_SAME_ACCESS)) {
    return ScopedHandle();
  }
  return ScopedHandle(copy);
}

}  // namespace base::win
