// Stands in for GetSecurityInfo(SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION)
// on window stations and desktops: the DACL is read with
// GetUserObjectSecurity, which Wine answers with a descriptor that carries no
// DACL at all (Wine keeps none on these objects). Such a descriptor is
// reported like a null DACL, since both leave the object open to everyone.
#ifndef BASE_WIN_PLATFORM_GAPS_USER_OBJECT_DACL_H_
#define BASE_WIN_PLATFORM_GAPS_USER_OBJECT_DACL_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace base::win::platform_gaps {

// The bytes of the DACL of the window station or desktop OBJECT; an empty
// vector for a null or absent DACL; nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> GetUserObjectDacl(HANDLE object);

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_USER_OBJECT_DACL_H_
