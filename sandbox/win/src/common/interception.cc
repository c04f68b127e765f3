/*
 * Adds entries to the plan in call order; stub and export entries are checked first, and a refused
 * one leaves the list unchanged.
 */
#include "sandbox/win/src/common/interception.h"

namespace sandbox {

bool InterceptionPlan::AddStubPatch(const wchar_t* module, const char* function,
                                    InterceptionKind type, InterceptorId id) {
  if (!module || !*module || !function || !*function) return false;
  if (type != kServiceStubPatch && type != kExportRedirect) return false;
  // The id later indexes a fixed array of interceptor addresses.
  if (id >= kInterceptorSlotCount) return false;
  entries_.push_back({type, id, module, function});
  return true;
}

void InterceptionPlan::AddModuleUnload(const wchar_t* module) {
  // The function name of an unload entry is a single "@".
  entries_.push_back({kModuleUnload, kMapViewOfSectionId, module, "@"});
}

}  // namespace sandbox
