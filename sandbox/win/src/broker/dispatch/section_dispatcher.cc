/*
 * Plans the service-stub patch of NtCreateSection in ntdll for its one tag and returns false for
 * any other.
 */
#include "sandbox/win/src/broker/dispatch/section_dispatcher.h"

#include "sandbox/win/src/common/interception.h"

namespace sandbox {

bool SectionDispatcher::RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) {
  if (tag != IpcTag::kNtCreateSection) return false;
  return plan->AddStubPatch(L"ntdll.dll", "NtCreateSection", kServiceStubPatch, kCreateSectionId);
}

}  // namespace sandbox
