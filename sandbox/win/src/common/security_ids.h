// Security identifiers the sandbox builds tokens, DACLs and app containers
// from. A Sid owns its bytes, so lists of them can be kept and copied freely.
#ifndef SANDBOX_WIN_SRC_COMMON_SECURITY_IDS_H_
#define SANDBOX_WIN_SRC_COMMON_SECURITY_IDS_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/common/app_container.h"

namespace sandbox {

// The program's own numbers for the SIDs it names.
enum class WellKnownSid : uint32_t {
  kNull = 0,               // S-1-0-0
  kWorld = 1,              // S-1-1-0
  kCreatorOwner = 2,       // S-1-3-0
  kNetwork = 3,            // S-1-5-2
  kBatch = 4,              // S-1-5-3
  kInteractive = 5,        // S-1-5-4
  kService = 6,            // S-1-5-6
  kAnonymous = 7,          // S-1-5-7
  kSelf = 8,               // S-1-5-10
  kAuthenticatedUser = 9,  // S-1-5-11
  kRestrictedCode = 10,    // S-1-5-12
  kLocalSystem = 11,       // S-1-5-18
  kLocalService = 12,      // S-1-5-19
  kNetworkService = 13,    // S-1-5-20
  kBuiltinAdministrators = 14,
  kBuiltinUsers = 15,
  kBuiltinGuests = 16,
  kUntrustedLabel = 17,                    // S-1-16-0
  kLowLabel = 18,                          // S-1-16-4096
  kMediumLabel = 19,                       // S-1-16-8192
  kHighLabel = 20,                         // S-1-16-12288
  kSystemLabel = 21,                       // S-1-16-16384
  kWriteRestricted = 22,                   // S-1-5-33
  kOwnerRights = 23,                       // S-1-3-4
  kAllApplicationPackages = 24,            // S-1-15-2-1
  kAllRestrictedApplicationPackages = 25,  // S-1-15-2-2
};

class Sid {
 public:
  static Sid FromKnownSid(WellKnownSid known);
  static std::optional<Sid> FromSddlString(const wchar_t* text);
  // Copies a SID from the system; nullopt when it is not valid.
  static std::optional<Sid> FromPSID(const void* sid);
  static Sid FromSubAuthorities(const SID_IDENTIFIER_AUTHORITY& authority,
                                const std::vector<DWORD>& sub_authorities);
  // Nullopt for a value outside the enumeration.
  static std::optional<Sid> FromKnownCapability(WellKnownCapability capability);
  // Capability SID of NAME as the system derives it; nullopt when it cannot.
  static std::optional<Sid> FromNamedCapability(const wchar_t* name);
  // A SID that no principal has: a domain-shaped SID whose 128 bits below
  // S-1-5-21 are random.
  static std::optional<Sid> GenerateRandomSid();
  // The mandatory-label SID of RID.
  static Sid FromIntegrityRid(DWORD rid);

  Sid(const Sid&) = default;
  Sid& operator=(const Sid&) = default;
  Sid(Sid&&) = default;
  Sid& operator=(Sid&&) = default;

  PSID GetPSID() const { return const_cast<uint8_t*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }
  std::optional<std::wstring> ToSddlString() const;
  bool operator==(const Sid& other) const { return bytes_ == other.bytes_; }

 private:
  explicit Sid(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_SECURITY_IDS_H_
