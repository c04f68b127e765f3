// Open registry keys.
#ifndef BASE_WIN_SCOPED_REG_KEY_H_
#define BASE_WIN_SCOPED_REG_KEY_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

// Lets GenericScopedHandle own an open registry key, with null as the empty value.
struct RegKeyTraits {
  using Handle = HKEY;
  static bool IsHandleValid(HKEY key) { return key != nullptr; }
  static HKEY NullHandle() { return nullptr; }
  static bool CloseOrLog(HKEY key) {
    const LONG result = ::RegCloseKey(key);
    if (result == ERROR_SUCCESS) return true;
    // RegCloseKey returns its error code instead of setting the last error, so that code is handed
    // to the log.
    PLOG_WITH(ERROR, static_cast<DWORD>(result)) << "RegCloseKey";
    return false;
  }
};

using ScopedRegKey = GenericScopedHandle<RegKeyTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_REG_KEY_H_
