// The two tokens of a sandboxed child, made from its configuration.
#ifndef SANDBOX_WIN_SRC_BROKER_SANDBOX_TOKENS_H_
#define SANDBOX_WIN_SRC_BROKER_SANDBOX_TOKENS_H_

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

class ConfigBase;

struct SandboxTokens {
  base::win::ScopedHandle lockdown;  // primary: the process is created with it
  base::win::ScopedHandle initial;   // impersonation: the main thread starts with it
};

class Sid;

// In the DACL of the lowbox TOKEN, revokes PACKAGE_SID and grants every
// package TOKEN_ALL_ACCESS; false with the last error set on failure.
bool OpenLowboxTokenToPackages(HANDLE token, const Sid& package_sid);

// On failure TOKENS is left empty and the last error holds the system's.
SandboxResult BuildTokens(ConfigBase& config, SandboxTokens* tokens);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_SANDBOX_TOKENS_H_
