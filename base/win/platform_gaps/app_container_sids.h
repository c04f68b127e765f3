// Stands in for DeriveAppContainerSidFromAppContainerName (userenv) and
// DeriveCapabilitySidsFromName (kernelbase), which Wine does not export.
// Both follow the derivation Windows publishes: the SHA-256 digest of the
// UTF-16LE name (lower-cased for a package, upper-cased for a capability) read
// as little-endian 32-bit sub-authorities, 7 of them after S-1-15-2 for a
// package and 8 after S-1-15-3-1024 for a capability. The system's functions
// are used where they exist.
#ifndef BASE_WIN_PLATFORM_GAPS_APP_CONTAINER_SIDS_H_
#define BASE_WIN_PLATFORM_GAPS_APP_CONTAINER_SIDS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace base::win::platform_gaps {

// The bytes of a SID; nullopt when the name is empty or hashing fails.
std::optional<std::vector<uint8_t>> DeriveAppContainerSid(std::wstring_view package_name);
std::optional<std::vector<uint8_t>> DeriveCapabilitySid(std::wstring_view capability_name);

// The derivation alone, without asking the system first; for tests.
std::optional<std::vector<uint8_t>> DeriveAppContainerSidByHash(std::wstring_view package_name);
std::optional<std::vector<uint8_t>> DeriveCapabilitySidByHash(std::wstring_view capability_name);

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_APP_CONTAINER_SIDS_H_
