// Restricted tokens for sandboxed children: what each token level takes away
// from the browser's own token, and the token built from that.
#ifndef SANDBOX_WIN_SRC_BROKER_RESTRICTED_TOKEN_H_
#define SANDBOX_WIN_SRC_BROKER_RESTRICTED_TOKEN_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/common/security_ids.h"

namespace sandbox {

enum class DaclMode : uint32_t { kGrant = 0, kSet = 1, kDeny = 2, kRevoke = 3 };

struct DaclEntry {
  Sid sid;
  DaclMode mode;
  ACCESS_MASK access;
  DWORD inheritance = 0;
};

// The mandatory-label RID of LEVEL; nullopt for IL_DEFAULT. Any other value
// outside the enumeration is a broken invariant.
std::optional<DWORD> GetIntegrityRid(IntegrityLevel level);

// What a token level asks for, before the process token is looked at.
struct TokenRestrictor {
  std::vector<Sid> restricting_sids;
  std::vector<Sid> deny_only_sids;
  std::vector<DaclEntry> default_dacl_entries;
  std::optional<DWORD> integrity_rid;
  bool lockdown_default_dacl = false;
  bool delete_all_privileges = false;
  bool remove_traversal_privilege = false;
  bool all_groups_deny_only = false;
  std::vector<Sid> deny_only_exceptions;
  bool user_deny_only = false;
  bool restrict_with_logon_sid = false;
  bool restrict_with_user_sid = false;
  bool restrict_with_all_groups = false;
  std::wstring attribute_condition;  // empty: none
};

// Nullopt for USER_UNKNOWN, which yields no token.
std::optional<TokenRestrictor> MakeTokenRestrictor(TokenLevel level, IntegrityLevel integrity,
                                                   bool lockdown_default_dacl,
                                                   const std::optional<Sid>& unique_sid,
                                                   const std::wstring& attribute_condition);

// The parts of the process token the restrictions are resolved against.
struct TokenIdentity {
  struct Group {
    Sid sid;
    DWORD attributes;
  };
  Sid user;
  std::vector<Group> groups;
  std::optional<Sid> logon_sid;  // nullopt when the token has none
};

// The SID lists handed to CreateRestrictedToken.
struct ResolvedRestrictions {
  std::vector<Sid> deny_only;
  std::vector<Sid> restricting;
};
ResolvedRestrictions ResolveRestrictions(const TokenRestrictor& restrictor,
                                         const TokenIdentity& identity);

// The entries applied, in order, to the token's default DACL. LOGON_ERROR is
// how the logon SID lookup ended; a lockdown DACL accepts a missing logon
// SID only when it is ERROR_NOT_FOUND (nullopt otherwise).
std::optional<std::vector<DaclEntry>> MakeDefaultDaclEntries(const TokenRestrictor& restrictor,
                                                             const TokenIdentity& identity,
                                                             DWORD logon_error);

// One value of a token security attribute.
using SecurityAttributeValue = std::variant<int64_t, uint64_t, std::wstring>;
// "(NAME == {V1,V2})", strings in double quotes.
std::wstring BuildAttributeCondition(const std::wstring& name,
                                     const std::vector<SecurityAttributeValue>& values);

// Reads the identity of TOKEN; nullopt when the token cannot be queried.
// The logon SID comes from TokenLogonSid; ERROR_NOT_FOUND in *LOGON_ERROR
// means the token has none.
std::optional<TokenIdentity> QueryTokenIdentity(HANDLE token, DWORD* logon_error);

// Builds the token from the current process token (all access); invalid on
// any failure.
base::win::ScopedHandle BuildRestrictedTokenFrom(const TokenRestrictor& restrictor, bool primary);

base::win::ScopedHandle BuildRestrictedToken(TokenLevel level, IntegrityLevel integrity,
                                             bool primary, bool lockdown_default_dacl,
                                             const std::optional<Sid>& unique_sid,
                                             const std::wstring& attribute_condition);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_RESTRICTED_TOKEN_H_
