// Stands in for kernelbase's CreateAppContainerToken, which Wine does not
// export: the lowbox token is asked of NtCreateLowBoxToken, the native call
// the system function wraps. Wine answers that call with success and no
// token, so a null token is a failure here whatever the status says.
#ifndef BASE_WIN_PLATFORM_GAPS_APP_CONTAINER_TOKEN_H_
#define BASE_WIN_PLATFORM_GAPS_APP_CONTAINER_TOKEN_H_

#include <windows.h>

namespace base::win::platform_gaps {

// Same contract as CreateAppContainerToken: FALSE with the last error set on
// failure; *TOKEN is set only on success.
BOOL CreateAppContainerToken(HANDLE token, SECURITY_CAPABILITIES* capabilities, HANDLE* result);

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_APP_CONTAINER_TOKEN_H_
