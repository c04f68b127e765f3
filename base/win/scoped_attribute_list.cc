/*
 * Looks up the attribute-list functions in kernel32 at run time and uses them to build and release
 * lists in process-heap memory. CreateAttributeList asks for the size, allocates, initialises and
 * hands the list to a ScopedAttributeList, whose closing comes back to CloseOrLog here. Creation
 * and release share one function table, filled on first use.
 */
#include "base/win/scoped_attribute_list.h"

#include "base/logging.h"

namespace base::win {

const AttributeListFunctions& GetAttributeListFunctions() {
  // A function-local static is initialised once even when several threads arrive together, so
  // callers can keep the reference.
  static const AttributeListFunctions functions = [] {
    AttributeListFunctions result;
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    auto lookup = [kernel32](const char* name) {
      return reinterpret_cast<void*>(::GetProcAddress(kernel32, name));
    };
    result.initialize =
        reinterpret_cast<decltype(result.initialize)>(lookup("InitializeProcThreadAttributeList"));
    if (result.initialize) {
      result.update =
          reinterpret_cast<decltype(result.update)>(lookup("UpdateProcThreadAttribute"));
      result.remove =
          reinterpret_cast<decltype(result.remove)>(lookup("DeleteProcThreadAttributeList"));
    }
    return result;
  }();
  return functions;
}

bool AttributeListTraits::CloseOrLog(Handle list) {
  const AttributeListFunctions& functions = GetAttributeListFunctions();
  // The delete call must come before HeapFree, since it works on the list's memory.
  if (functions.remove) functions.remove(list);
  if (::HeapFree(::GetProcessHeap(), 0, list)) return true;
  PLOG(ERROR) << "HeapFree";
  return false;
}

ScopedAttributeList CreateAttributeList(DWORD count, AttributeListFailure* failure) {
  const AttributeListFunctions& functions = GetAttributeListFunctions();
  if (!functions.initialize) {
    *failure = {"InitializeProcThreadAttributeList", ERROR_PROC_NOT_FOUND};
    return ScopedAttributeList();
  }
  SIZE_T size = 0;
  // A size query has no buffer to fill, so success here would mean that size cannot be relied on;
  // it is reported with ERROR_SUCCESS.
  if (functions.initialize(nullptr, count, 0, &size)) {
    *failure = {"InitializeProcThreadAttributeList (size) succeeded, expected failure",
                ERROR_SUCCESS};
    return ScopedAttributeList();
  }
  if (const DWORD error = ::GetLastError(); error != ERROR_INSUFFICIENT_BUFFER) {
    *failure = {"InitializeProcThreadAttributeList (size)", error};
    return ScopedAttributeList();
  }
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  // HeapAlloc does not set the last error, so the code is supplied by hand.
  if (!list) {
    *failure = {"HeapAlloc", ERROR_NOT_ENOUGH_MEMORY};
    return ScopedAttributeList();
  }
  // On failure the memory is freed directly and not through ScopedAttributeList, whose traits
  // would first delete a list that was never initialised.
  if (!functions.initialize(list, count, 0, &size)) {
    *failure = {"InitializeProcThreadAttributeList", ::GetLastError()};
    ::HeapFree(::GetProcessHeap(), 0, list);
    return ScopedAttributeList();
  }
  return ScopedAttributeList(list);
}

}  // namespace base::win
