// The broker's side of the Wine stand-in of target/wine_file_refusal.h:
// which children are marked for it, and the ntdll stubs they need patched.
#ifndef SANDBOX_WIN_SRC_BROKER_WINE_FILE_REFUSAL_H_
#define SANDBOX_WIN_SRC_BROKER_WINE_FILE_REFUSAL_H_

#include <cstdint>

#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

class InterceptionPlan;

// The value of g_wine_file_refusal for a child whose lockdown token level is
// LEVEL: 1 under Wine with USER_LOCKDOWN.
uint32_t WineFileRefusalFor(TokenLevel lockdown_level);

// Adds the interceptions a marked child needs even when its policy names no
// files, so that its calls are refused as on Windows.
bool AddWineRefusalInterceptions(InterceptionPlan* plan, TokenLevel lockdown_level);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_WINE_FILE_REFUSAL_H_
