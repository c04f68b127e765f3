#include "sandbox/win/src/wine_file_refusal.h"

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "sandbox/win/src/process_state.h"

namespace sandbox {

uint32_t g_wine_file_refusal = 0;

uint32_t WineFileRefusalFor(TokenLevel lockdown_level) {
  return lockdown_level == USER_LOCKDOWN && base::win::platform_gaps::RunningUnderWine() ? 1 : 0;
}

bool RefuseDirectFileCall() {
  return *static_cast<const volatile uint32_t*>(&g_wine_file_refusal) != 0 &&
         g_target_state.process_state.value() == ProcessStateValue::kLowered;
}

}  // namespace sandbox
