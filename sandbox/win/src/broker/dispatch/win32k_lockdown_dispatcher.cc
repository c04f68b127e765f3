/*
 * Plans export redirects for two gdi32 functions and one user32 function, one per tag. Nothing is
 * planned and false is returned unless the child's mitigations include kNoWin32kCalls. A tag
 * outside the three is refused in the same way.
 */
#include "sandbox/win/src/broker/dispatch/win32k_lockdown_dispatcher.h"

#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/config/process_mitigations.h"

namespace sandbox {

bool Win32kLockdownDispatcher::RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) {
  if (!(mitigations_ & kNoWin32kCalls)) return false;
  switch (tag) {
    case IpcTag::kGdiDllInitialize:
      return plan->AddStubPatch(L"gdi32.dll", "GdiDllInitialize", kExportRedirect,
                                kGdiDllInitializeId);
    case IpcTag::kGetStockObject:
      return plan->AddStubPatch(L"gdi32.dll", "GetStockObject", kExportRedirect, kGetStockObjectId);
    case IpcTag::kRegisterClassW:
      return plan->AddStubPatch(L"user32.dll", "RegisterClassW", kExportRedirect,
                                kRegisterClassWId);
    default:
      return false;
  }
}

}  // namespace sandbox
