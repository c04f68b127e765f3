// Memory the system hands out from LocalAlloc: formatted messages, argument
// vectors, security ids and security descriptors built from text.
#ifndef BASE_WIN_SCOPED_LOCAL_ALLOC_H_
#define BASE_WIN_SCOPED_LOCAL_ALLOC_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

// POINTER is the pointer type the system hands out (wchar_t*, PSID, ...).
template <typename Pointer>
struct LocalAllocTraits {
  using Handle = Pointer;
  static bool IsHandleValid(Pointer memory) { return memory != nullptr; }
  static Pointer NullHandle() { return nullptr; }
  static bool CloseOrLog(Pointer memory) {
    if (!::LocalFree(reinterpret_cast<HLOCAL>(memory))) return true;
    PLOG(ERROR) << "LocalFree";
    return false;
  }
};

template <typename Pointer>
using ScopedLocalAlloc = GenericScopedHandle<LocalAllocTraits<Pointer>>;

// What ConvertStringSecurityDescriptorToSecurityDescriptor and its kin return.
using ScopedSecurityDescriptor = ScopedLocalAlloc<PSECURITY_DESCRIPTOR>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_LOCAL_ALLOC_H_
