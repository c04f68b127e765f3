// Views of file mappings, from MapViewOfFile.
#ifndef BASE_WIN_SCOPED_MAPPED_VIEW_H_
#define BASE_WIN_SCOPED_MAPPED_VIEW_H_

#include <windows.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

// Lets GenericScopedHandle own a mapped view: null stands for no view, as MapViewOfFile returns on
// failure, and closing unmaps the view, logging the system error and returning false if that
// fails.
struct MappedViewTraits {
  using Handle = void*;
  static bool IsHandleValid(void* view) { return view != nullptr; }
  static void* NullHandle() { return nullptr; }
  static bool CloseOrLog(void* view) {
    if (::UnmapViewOfFile(view)) return true;
    PLOG(ERROR) << "UnmapViewOfFile";
    return false;
  }
};

using ScopedMappedView = GenericScopedHandle<MappedViewTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_MAPPED_VIEW_H_
