// Directory searches started with FindFirstFile; they end with FindClose,
// not CloseHandle.
#ifndef BASE_WIN_SCOPED_FIND_HANDLE_H_
#define BASE_WIN_SCOPED_FIND_HANDLE_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

struct FindHandleTraits {
  using Handle = HANDLE;
  static bool IsHandleValid(HANDLE find) { return find != nullptr && find != INVALID_HANDLE_VALUE; }
  // What FindFirstFile returns when it finds nothing.
  static HANDLE NullHandle() { return INVALID_HANDLE_VALUE; }
  static bool CloseOrLog(HANDLE find) {
    if (::FindClose(find)) return true;
    PLOG(ERROR) << "FindClose";
    return false;
  }
};

using ScopedFindHandle = GenericScopedHandle<FindHandleTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_FIND_HANDLE_H_
