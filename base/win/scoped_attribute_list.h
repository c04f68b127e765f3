// Process-thread attribute lists for extended start-up information.
#ifndef BASE_WIN_SCOPED_ATTRIBUTE_LIST_H_
#define BASE_WIN_SCOPED_ATTRIBUTE_LIST_H_

#include <windows.h>

#include "base/win/scoped_handle.h"

namespace base::win {

// The attribute-list functions, looked up by name once: older systems lack
// them. Update and delete are looked up only when initialise exists.
struct AttributeListFunctions {
  decltype(&::InitializeProcThreadAttributeList) initialize = nullptr;
  decltype(&::UpdateProcThreadAttribute) update = nullptr;
  decltype(&::DeleteProcThreadAttributeList) remove = nullptr;
};
const AttributeListFunctions& GetAttributeListFunctions();

// An initialised list in process-heap memory: deleted, then freed.
struct AttributeListTraits {
  using Handle = LPPROC_THREAD_ATTRIBUTE_LIST;
  static bool IsHandleValid(Handle list) { return list != nullptr; }
  static Handle NullHandle() { return nullptr; }
  static bool CloseOrLog(Handle list);
};

using ScopedAttributeList = GenericScopedHandle<AttributeListTraits>;

// The step that failed and its system error (0 when the step "failed" by
// succeeding, as a size query must not).
struct AttributeListFailure {
  const char* call = nullptr;
  DWORD error = ERROR_SUCCESS;
};

// A list with room for COUNT attributes, initialised; invalid on failure,
// with the failed step in *FAILURE.
ScopedAttributeList CreateAttributeList(DWORD count, AttributeListFailure* failure);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_ATTRIBUTE_LIST_H_
