// A copy of the process's environment block, from GetEnvironmentStrings.
#ifndef BASE_WIN_SCOPED_ENVIRONMENT_STRINGS_H_
#define BASE_WIN_SCOPED_ENVIRONMENT_STRINGS_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

// The block belongs to the system's allocator and has to go back through FreeEnvironmentStringsW,
// not delete or LocalFree. The owner keeps the pointer to the start of the block, so walk the
// strings with a separate pointer.
struct EnvironmentStringsTraits {
  using Handle = wchar_t*;
  static bool IsHandleValid(wchar_t* block) { return block != nullptr; }
  static wchar_t* NullHandle() { return nullptr; }
  static bool CloseOrLog(wchar_t* block) {
    if (::FreeEnvironmentStringsW(block)) return true;
    PLOG(ERROR) << "FreeEnvironmentStringsW";
    return false;
  }
};

using ScopedEnvironmentStrings = GenericScopedHandle<EnvironmentStringsTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_ENVIRONMENT_STRINGS_H_
