/*
 * Decides in the broker whether a child needs its file opens refused, plans the interceptions for
 * that, and answers in the child whether a direct call is to be refused now.
 */
#include "sandbox/win/src/wine_file_refusal.h"

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/process_state.h"

namespace sandbox {

uint32_t g_wine_file_refusal = 0;

uint32_t WineFileRefusalFor(TokenLevel lockdown_level) {
  return lockdown_level == USER_LOCKDOWN && base::win::platform_gaps::RunningUnderWine() ? 1 : 0;
}

bool AddWineFileRefusalInterceptions(InterceptionPlan* plan, TokenLevel lockdown_level) {
  if (!WineFileRefusalFor(lockdown_level)) return true;
  struct FileOpen {
    const char* function;
    InterceptorId id;
  };
  for (const FileOpen& open :
       {FileOpen{"NtCreateFile", kCreateFileId}, FileOpen{"NtOpenFile", kOpenFileId}}) {
    // A stub patch the policy already planned for the same interceptor is kept, so no function is
    // patched twice.
    bool present = false;
    for (const InterceptionPlan::Entry& entry : plan->entries()) {
      present = present || (entry.type == kServiceStubPatch && entry.id == open.id);
    }
    if (!present && !plan->AddStubPatch(L"ntdll.dll", open.function, kServiceStubPatch, open.id)) {
      return false;
    }
  }
  return true;
}

bool RefuseDirectFileCall() {
  // The broker writes the value from outside, so the volatile read keeps the compiler from
  // assuming the initial 0. Before privileges are lowered, direct calls go ahead.
  return *static_cast<const volatile uint32_t*>(&g_wine_file_refusal) != 0 &&
         g_target_state.process_state.value() == ProcessStateValue::kLowered;
}

}  // namespace sandbox
