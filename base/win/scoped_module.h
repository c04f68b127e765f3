// Modules loaded with LoadLibrary.
#ifndef BASE_WIN_SCOPED_MODULE_H_
#define BASE_WIN_SCOPED_MODULE_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

// Lets GenericScopedHandle own one reference to a loaded module, with null for none; closing gives
// back that reference, and the module is unloaded only once its load count reaches zero.
struct ModuleTraits {
  using Handle = HMODULE;
  static bool IsHandleValid(HMODULE module) { return module != nullptr; }
  static HMODULE NullHandle() { return nullptr; }
  static bool CloseOrLog(HMODULE module) {
    if (::FreeLibrary(module)) return true;
    PLOG(ERROR) << "FreeLibrary";
    return false;
  }
};

using ScopedModule = GenericScopedHandle<ModuleTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_MODULE_H_
