// Security ids the system allocates for FreeSid to free: those of
// AllocateAndInitializeSid and of the derivation of an app container's SID.
#ifndef BASE_WIN_SCOPED_SID_H_
#define BASE_WIN_SCOPED_SID_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

struct AllocatedSidTraits {
  using Handle = PSID;
  static bool IsHandleValid(PSID sid) { return sid != nullptr; }
  static PSID NullHandle() { return nullptr; }
  static bool CloseOrLog(PSID sid) {
    // FreeSid gives back null once the SID is freed, the SID otherwise.
    if (::FreeSid(sid) == nullptr) return true;
    PLOG(ERROR) << "FreeSid";
    return false;
  }
};

using ScopedAllocatedSid = GenericScopedHandle<AllocatedSidTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_SID_H_
