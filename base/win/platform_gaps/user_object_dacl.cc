/*
 * Reads a descriptor in two calls, one for its size and one for its contents, then returns a copy
 * of the DACL's raw bytes.
 */
#include "base/win/platform_gaps/user_object_dacl.h"

namespace base::win::platform_gaps {

std::optional<std::vector<uint8_t>> GetUserObjectDacl(HANDLE object) {
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // With no buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave the size
  // in needed; another error means the object cannot be read.
  if (!::GetUserObjectSecurity(object, &info, nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  if (needed == 0) return std::vector<uint8_t>();
  std::vector<uint8_t> descriptor(needed);
  if (!::GetUserObjectSecurity(object, &info, descriptor.data(), needed, &needed)) {
    return std::nullopt;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted)) {
    return std::nullopt;
  }
  if (!present || !dacl) return std::vector<uint8_t>();
  const auto* bytes = reinterpret_cast<const uint8_t*>(dacl);
  // AclSize counts the ACL header and its entries. The bytes are copied because dacl points into
  // descriptor, which is freed on return.
  return std::vector<uint8_t>(bytes, bytes + dacl->AclSize);
}

}  // namespace base::win::platform_gaps
