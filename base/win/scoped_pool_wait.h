// Thread-pool waits from RegisterWaitForSingleObject. Closing waits for a
// callback that is running, so it must not happen on that callback's thread.
#ifndef BASE_WIN_SCOPED_POOL_WAIT_H_
#define BASE_WIN_SCOPED_POOL_WAIT_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

struct PoolWaitTraits {
  using Handle = HANDLE;
  static bool IsHandleValid(HANDLE wait) { return wait != nullptr; }
  static HANDLE NullHandle() { return nullptr; }
  static bool CloseOrLog(HANDLE wait) {
    if (::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)) return true;
    PLOG(ERROR) << "UnregisterWaitEx";
    return false;
  }
};

using ScopedPoolWait = GenericScopedHandle<PoolWaitTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_POOL_WAIT_H_
