// Wine stand-in: Wine never refuses a file or pipe to a restricted token, so
// a lowered lockdown child would reach every file directly. For such a child
// the file interceptors treat the direct call as refused without making it
// (making it first could create or truncate the file), and the request goes
// through the child's policy and the broker as it does on Windows.
#ifndef SANDBOX_WIN_SRC_WINE_FILE_REFUSAL_H_
#define SANDBOX_WIN_SRC_WINE_FILE_REFUSAL_H_

#include <cstdint>

#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

class InterceptionPlan;

// Written into the child by the broker: 1 when the child runs under Wine
// with the lockdown token level once lowered.
extern uint32_t g_wine_file_refusal;

// The broker's value for a child whose lockdown token level is LEVEL.
uint32_t WineFileRefusalFor(TokenLevel lockdown_level);

// Adds the file-open interceptions a marked child needs even when its
// policy lists no files, so that its opens are refused as on Windows.
bool AddWineFileRefusalInterceptions(InterceptionPlan* plan, TokenLevel lockdown_level);

// In the child: true once LowerPrivileges is done in a child marked above.
bool RefuseDirectFileCall();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_WINE_FILE_REFUSAL_H_
