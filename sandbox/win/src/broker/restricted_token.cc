/*
 * Builds the restricted token for a sandboxed child out of the current process token. A token
 * level is first turned into a TokenRestrictor, which is plain data, and then resolved against the
 * user, groups and logon SID read from the process token. BuildRestrictedTokenFrom creates the new
 * token from those lists, strips privileges, rewrites the default DACL, sets the integrity label
 * and, if asked, makes an impersonation copy. A failure at any of these steps yields an invalid
 * handle, so a partly restricted token does not reach the caller.
 */
#include "sandbox/win/src/broker/restricted_token.h"

#include <aclapi.h>

#include <algorithm>
#include <memory>

#include "base/logging.h"
#include "sandbox/win/src/broker/token_info.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// Fits both sources of ACLs here: SetEntriesInAclW and LocalAlloc hand out memory that LocalFree
// releases.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalAcl = std::unique_ptr<ACL, LocalFreeDeleter>;

bool Contains(const std::vector<Sid>& sids, const Sid& sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// Keeps the order of first appearance and drops repeats, such as a logon SID that is also among
// the token's groups.
void AddUnique(std::vector<Sid>& sids, const Sid& sid) {
  if (!Contains(sids, sid)) sids.push_back(sid);
}

Sid Known(WellKnownSid known) { return Sid::FromKnownSid(known); }

// SE_GROUP_LOGON_ID is made of two bits, 0xC0000000, so it needs the full comparison; a nonzero
// test would also accept a group with just one of them.
bool IsLabelOrLogon(DWORD attributes) {
  return (attributes & SE_GROUP_INTEGRITY) ||
         (attributes & SE_GROUP_LOGON_ID) == static_cast<DWORD>(SE_GROUP_LOGON_ID);
}

// A new ACL with ENTRY applied to ACL (null: an empty one).
LocalAcl ApplyEntry(const ACL* acl, const DaclEntry& entry) {
  // Indexed by the numeric value of DaclMode, so kRevoke (3) picks REVOKE_ACCESS. The order here
  // and the enumerators must change together.
  static constexpr ACCESS_MODE kModes[] = {GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS};
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = entry.access;
  access.grfAccessMode = kModes[static_cast<uint32_t>(entry.mode)];
  access.grfInheritance = entry.inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  // With TRUSTEE_IS_SID the name field carries a SID pointer. It is borrowed from ENTRY, which
  // outlives the call.
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(entry.sid.GetPSID());
  PACL result = nullptr;
  if (::SetEntriesInAclW(1, &access, const_cast<ACL*>(acl), &result) != ERROR_SUCCESS) return {};
  return LocalAcl(result);
}

// Copies ACL into a larger one and appends the conditional ACE. The call is
// resolved by name: older systems and Wine do not have it.
LocalAcl AddConditionalAllow(const ACL* acl, const Sid& user, const std::wstring& condition) {
  using AddConditionalAceFunction =
      BOOL(WINAPI*)(PACL, DWORD, DWORD, UCHAR, DWORD, PSID, PWCHAR, DWORD*);
  // The lookup runs once per process. Where the function is absent the pointer stays null, and a
  // token with an attribute condition cannot be built.
  static const auto add_conditional_ace =
      reinterpret_cast<AddConditionalAceFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"advapi32.dll"), "AddConditionalAce")));
  if (!add_conditional_ace || !acl) return {};
  // The binary condition is never longer than a few bytes per text character.
  const size_t size = acl->AclSize + sizeof(ACCESS_ALLOWED_CALLBACK_ACE) + user.size() +
                      (condition.size() + 1) * sizeof(wchar_t) * 4 + 64;
  // AclSize is a 16-bit field, and 0xFFFC is the largest DWORD-aligned length it can hold.
  if (size > 0xFFFC) return {};
  LocalAcl result(static_cast<ACL*>(::LocalAlloc(LPTR, size)));
  if (!result || !::InitializeAcl(result.get(), static_cast<DWORD>(size), ACL_REVISION)) return {};
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    // MAXDWORD appends at the end, so the copied ACEs keep their order, on which the outcome of an
    // access check depends.
    if (!::GetAce(const_cast<ACL*>(acl), i, &ace) ||
        !::AddAce(result.get(), ACL_REVISION, MAXDWORD, ace,
                  static_cast<ACE_HEADER*>(ace)->AceSize)) {
      return {};
    }
  }
  // The API takes a mutable string, hence the copy.
  std::wstring text = condition;
  DWORD needed = 0;
  if (!add_conditional_ace(result.get(), ACL_REVISION, 0, ACCESS_ALLOWED_CALLBACK_ACE_TYPE,
                           GENERIC_ALL, user.GetPSID(), text.data(), &needed)) {
    return {};
  }
  return result;
}

// The values of the token security attribute NAME; nullopt when the token
// has no such attribute or it holds a kind of value a condition cannot name.
std::optional<std::vector<SecurityAttributeValue>> QuerySecurityAttribute(
    HANDLE token, const std::wstring& name) {
  std::optional<std::vector<uint8_t>> buffer = GetTokenInfo(token, TokenSecurityAttributes);
  if (!buffer) return std::nullopt;
  const auto* info = reinterpret_cast<const CLAIM_SECURITY_ATTRIBUTES_INFORMATION*>(buffer->data());
  for (DWORD i = 0; i < info->AttributeCount; ++i) {
    const CLAIM_SECURITY_ATTRIBUTE_V1& attribute = info->Attribute.pAttributeV1[i];
    // Attribute names are matched without regard to case, and the first match decides the result.
    if (!attribute.Name || ::_wcsicmp(attribute.Name, name.c_str()) != 0) continue;
    std::vector<SecurityAttributeValue> values;
    for (DWORD v = 0; v < attribute.ValueCount; ++v) {
      switch (attribute.ValueType) {
        case CLAIM_SECURITY_ATTRIBUTE_TYPE_INT64:
          values.emplace_back(static_cast<int64_t>(attribute.Values.pInt64[v]));
          break;
        case CLAIM_SECURITY_ATTRIBUTE_TYPE_UINT64:
        // Booleans are stored as 64-bit unsigned values in this structure, so both types are read
        // through the same pointer.
        case CLAIM_SECURITY_ATTRIBUTE_TYPE_BOOLEAN:
          values.emplace_back(static_cast<uint64_t>(attribute.Values.pUint64[v]));
          break;
        case CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING:
          values.emplace_back(std::wstring(attribute.Values.ppString[v]));
          break;
        default:
          // One value of another type gives up the whole attribute; a condition built from the
          // remaining values would test something different.
          return std::nullopt;
      }
    }
    return values;
  }
  return std::nullopt;
}

// Removes every privilege left in TOKEN, keeping the traversal privilege
// unless REMOVE_TRAVERSAL. Windows has already dropped all but traversal for
// DISABLE_MAX_PRIVILEGE; Wine ignores that flag, so this pass does the whole
// job there and changes nothing on Windows.
bool RemovePrivileges(HANDLE token, bool remove_traversal) {
  std::optional<std::vector<uint8_t>> buffer = GetTokenInfo(token, TokenPrivileges);
  if (!buffer) return false;
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer->data());
  // The LUID of a privilege is local to the running system, so it is looked up by name and not
  // hard-coded.
  LUID traversal = {};
  if (!::LookupPrivilegeValueW(nullptr, SE_CHANGE_NOTIFY_NAME, &traversal)) return false;
  // Counts the entries kept in the removal list, not in the token. The list is compacted in place:
  // for {A, traversal, B} with traversal staying, it becomes {A, B} and the count is 2. The write
  // position never passes the read position, so no unread entry is overwritten.
  DWORD kept = 0;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    LUID_AND_ATTRIBUTES& privilege = privileges->Privileges[i];
    const bool is_traversal = privilege.Luid.LowPart == traversal.LowPart &&
                              privilege.Luid.HighPart == traversal.HighPart;
    if (is_traversal && !remove_traversal) continue;
    privilege.Attributes = SE_PRIVILEGE_REMOVED;
    privileges->Privileges[kept++] = privilege;
  }
  privileges->PrivilegeCount = kept;
  // Nothing left to remove is a success.
  if (kept == 0) return true;
  if (!::AdjustTokenPrivileges(token, FALSE, privileges, 0, nullptr, nullptr)) return false;
  // AdjustTokenPrivileges also returns TRUE when it could change only some of the privileges; the
  // last error then is ERROR_NOT_ALL_ASSIGNED, which counts as a failure here.
  return ::GetLastError() == ERROR_SUCCESS;
}

}  // namespace

std::optional<DWORD> GetIntegrityRid(IntegrityLevel level) {
  switch (level) {
    case IL_SYSTEM:
      return SECURITY_MANDATORY_SYSTEM_RID;
    case IL_HIGH:
      return SECURITY_MANDATORY_HIGH_RID;
    case IL_MEDIUM:
      return SECURITY_MANDATORY_MEDIUM_RID;
    case IL_MEDIUM_LOW:
      // 0x2000 - 0x800 = 0x1800, between low (0x1000) and medium.
      return SECURITY_MANDATORY_MEDIUM_RID - 0x800;
    case IL_LOW:
      return SECURITY_MANDATORY_LOW_RID;
    case IL_BELOW_LOW:
      // 0x1000 - 0x800 = 0x800, between untrusted (0) and low.
      return SECURITY_MANDATORY_LOW_RID - 0x800;
    case IL_UNTRUSTED:
      return SECURITY_MANDATORY_UNTRUSTED_RID;
    case IL_DEFAULT:
      return std::nullopt;
  }
  // The cases above all return, so only a value outside the enumeration gets here.
  LOG(FATAL) << "integrity level " << static_cast<uint32_t>(level);
  return std::nullopt;
}

std::optional<TokenRestrictor> MakeTokenRestrictor(TokenLevel level, IntegrityLevel integrity,
                                                   bool lockdown_default_dacl,
                                                   const std::optional<Sid>& unique_sid,
                                                   const std::wstring& attribute_condition) {
  TokenRestrictor restrictor;
  restrictor.lockdown_default_dacl = lockdown_default_dacl;
  restrictor.attribute_condition = attribute_condition;
  // The unique SID gets full access to objects created under the default DACL. The owner rights
  // entry replaces the READ_CONTROL and WRITE_DAC an owner has implicitly, so owning an object no
  // longer allows rewriting its DACL.
  if (unique_sid) {
    restrictor.default_dacl_entries.push_back({*unique_sid, DaclMode::kGrant, GENERIC_ALL});
    restrictor.default_dacl_entries.push_back(
        {Known(WellKnownSid::kOwnerRights), DaclMode::kGrant, READ_CONTROL});
  }
  const Sid users = Known(WellKnownSid::kBuiltinUsers);
  const Sid world = Known(WellKnownSid::kWorld);
  const Sid interactive = Known(WellKnownSid::kInteractive);
  const Sid authenticated = Known(WellKnownSid::kAuthenticatedUser);
  const Sid restricted = Known(WellKnownSid::kRestrictedCode);
  // Must run after a level assigns restricting_sids, since the assignment replaces the whole list
  // and would drop the unique SID.
  auto add_unique_sid = [&] {
    if (unique_sid) restrictor.restricting_sids.push_back(*unique_sid);
  };
  switch (level) {
    // The strictest level: no group is exempt from deny-only, and the user is deny-only too.
    // Access must also pass a second check against the restricting SIDs alone, here the null SID
    // and the unique SID if given. It is also the only level that gives up the traversal
    // privilege.
    case USER_LOCKDOWN:
      restrictor.all_groups_deny_only = true;
      restrictor.user_deny_only = true;
      restrictor.restricting_sids.push_back(Known(WellKnownSid::kNull));
      add_unique_sid();
      restrictor.delete_all_privileges = true;
      restrictor.remove_traversal_privilege = true;
      break;
    // Authenticated users is not exempt here, unlike in the next two levels, so that group becomes
    // deny-only. The user's own SID is not a restricting SID either, so access granted to the user
    // alone fails the second check.
    case USER_LIMITED:
      restrictor.all_groups_deny_only = true;
      restrictor.deny_only_exceptions = {users, world, interactive};
      restrictor.restricting_sids = {users, world, restricted};
      add_unique_sid();
      restrictor.restrict_with_logon_sid = true;
      restrictor.delete_all_privileges = true;
      break;
    case USER_INTERACTIVE:
      restrictor.all_groups_deny_only = true;
      restrictor.deny_only_exceptions = {users, world, interactive, authenticated};
      restrictor.restricting_sids = {users, world, restricted};
      restrictor.restrict_with_user_sid = true;
      restrictor.restrict_with_logon_sid = true;
      add_unique_sid();
      restrictor.delete_all_privileges = true;
      break;
    // Differs from USER_INTERACTIVE only in the restricting list, which also holds the interactive
    // and authenticated users SIDs and so lets more objects pass the second check.
    case USER_RESTRICTED_NON_ADMIN:
      restrictor.all_groups_deny_only = true;
      restrictor.deny_only_exceptions = {users, world, interactive, authenticated};
      restrictor.restricting_sids = {users, world, interactive, authenticated, restricted};
      restrictor.restrict_with_user_sid = true;
      restrictor.restrict_with_logon_sid = true;
      add_unique_sid();
      restrictor.delete_all_privileges = true;
      break;
    // Nothing becomes deny-only and no privilege goes. Restricting with the user and all groups
    // makes the second access check repeat the first, so the token is marked restricted yet
    // reaches about the same objects.
    case USER_RESTRICTED_SAME_ACCESS:
      restrictor.restrict_with_user_sid = true;
      restrictor.restrict_with_all_groups = true;
      break;
    case USER_NONE:
      break;
    case USER_UNKNOWN:
    default:
      return std::nullopt;
  }
  // IL_DEFAULT leaves this empty, and the token then keeps the label it inherits.
  restrictor.integrity_rid = GetIntegrityRid(integrity);
  return restrictor;
}

// Turns the flags into concrete SID lists without touching a token. For groups Users,
// Administrators and a logon SID, USER_LIMITED gives a deny-only list of just Administrators:
// Users is an exception and the logon SID is skipped. The restricting list becomes Users,
// Everyone, restricted code, the unique SID if given, and the logon SID.
ResolvedRestrictions ResolveRestrictions(const TokenRestrictor& restrictor,
                                         const TokenIdentity& identity) {
  ResolvedRestrictions resolved;
  for (const Sid& sid : restrictor.deny_only_sids) AddUnique(resolved.deny_only, sid);
  if (restrictor.all_groups_deny_only) {
    for (const TokenIdentity::Group& group : identity.groups) {
      if (IsLabelOrLogon(group.attributes)) continue;
      if (Contains(restrictor.deny_only_exceptions, group.sid)) continue;
      AddUnique(resolved.deny_only, group.sid);
    }
  }
  if (restrictor.user_deny_only) AddUnique(resolved.deny_only, identity.user);

  for (const Sid& sid : restrictor.restricting_sids) AddUnique(resolved.restricting, sid);
  if (restrictor.restrict_with_user_sid) AddUnique(resolved.restricting, identity.user);
  if (restrictor.restrict_with_logon_sid && identity.logon_sid) {
    AddUnique(resolved.restricting, *identity.logon_sid);
  }
  if (restrictor.restrict_with_all_groups) {
    // The logon SID stays in: objects the browser reaches through it (its
    // own default DACL among them) must stay reachable at the same access.
    for (const TokenIdentity::Group& group : identity.groups) {
      // Integrity labels appear among the token's groups but are not identities an ACL grants
      // access to, so they are left out.
      if (group.attributes & SE_GROUP_INTEGRITY) continue;
      AddUnique(resolved.restricting, group.sid);
    }
  }
  return resolved;
}

// Name "A" with the values 1 and "x" gives (A == {1,"x"}).
std::wstring BuildAttributeCondition(const std::wstring& name,
                                     const std::vector<SecurityAttributeValue>& values) {
  std::wstring text = L"(" + name + L" == {";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += L',';
    // The variant keeps signed and unsigned numbers apart, so an int64 of -1 is written as -1 and
    // not as a huge unsigned number.
    if (const auto* string = std::get_if<std::wstring>(&values[i])) {
      text += L'"' + *string + L'"';
    } else if (const auto* signed_value = std::get_if<int64_t>(&values[i])) {
      text += std::to_wstring(*signed_value);
    } else {
      text += std::to_wstring(std::get<uint64_t>(values[i]));
    }
  }
  return text + L"})";
}

std::optional<std::vector<DaclEntry>> MakeDefaultDaclEntries(const TokenRestrictor& restrictor,
                                                             const TokenIdentity& identity,
                                                             DWORD logon_error) {
  std::vector<DaclEntry> entries;
  if (restrictor.lockdown_default_dacl) {
    if (identity.logon_sid) {
      // A revoke removes the entries the SID already has in the DACL, so the mask plays no part
      // and is 0.
      entries.push_back({*identity.logon_sid, DaclMode::kRevoke, 0});
    } else if (logon_error != ERROR_NOT_FOUND) {
      return std::nullopt;
    }
  } else {
    entries.push_back({Known(WellKnownSid::kRestrictedCode), DaclMode::kGrant, GENERIC_ALL});
  }
  entries.insert(entries.end(), restrictor.default_dacl_entries.begin(),
                 restrictor.default_dacl_entries.end());
  const bool conditional = !restrictor.attribute_condition.empty();
  if (conditional) {
    // A grant merges with rights already present, so the user's old entries are revoked first;
    // otherwise an inherited full grant would survive next to GENERIC_EXECUTE. Full access comes
    // back only through the conditional ACE that BuildRestrictedTokenFrom appends afterwards.
    entries.push_back({identity.user, DaclMode::kRevoke, GENERIC_ALL});
    entries.push_back({identity.user, DaclMode::kGrant, GENERIC_EXECUTE});
    entries.push_back({Known(WellKnownSid::kOwnerRights), DaclMode::kGrant, READ_CONTROL});
  } else {
    entries.push_back({identity.user, DaclMode::kGrant, GENERIC_ALL});
  }
  return entries;
}

// LOGON_ERROR must not be null. It is written only once the user and groups have been read, so it
// means nothing when the result is nullopt.
std::optional<TokenIdentity> QueryTokenIdentity(HANDLE token, DWORD* logon_error) {
  std::optional<std::vector<uint8_t>> user = GetTokenInfo(token, TokenUser);
  std::optional<std::vector<uint8_t>> groups = GetTokenInfo(token, TokenGroups);
  if (!user || !groups) return std::nullopt;
  std::optional<Sid> user_sid =
      Sid::FromPSID(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
  if (!user_sid) return std::nullopt;
  TokenIdentity identity{*user_sid, {}, std::nullopt};
  const auto* group_list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < group_list->GroupCount; ++i) {
    std::optional<Sid> sid = Sid::FromPSID(group_list->Groups[i].Sid);
    if (!sid) return std::nullopt;
    identity.groups.push_back({*sid, group_list->Groups[i].Attributes});
  }
  *logon_error = ERROR_SUCCESS;
  std::optional<std::vector<uint8_t>> logon = GetTokenInfo(token, TokenLogonSid);
  // Not fatal at this point: the error goes back with the identity, and MakeDefaultDaclEntries
  // decides whether a missing logon SID matters.
  if (!logon) {
    *logon_error = ::GetLastError();
    return identity;
  }
  const auto* logon_groups = reinterpret_cast<const TOKEN_GROUPS*>(logon->data());
  for (DWORD i = 0; i < logon_groups->GroupCount; ++i) {
    if ((logon_groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) ==
        static_cast<DWORD>(SE_GROUP_LOGON_ID)) {
      identity.logon_sid = Sid::FromPSID(logon_groups->Groups[i].Sid);
      break;
    }
  }
  // A list without a usable logon SID is reported just like a token that has none.
  if (!identity.logon_sid) *logon_error = ERROR_NOT_FOUND;
  return identity;
}

ScopedHandle BuildRestrictedTokenFrom(const TokenRestrictor& restrictor, bool primary) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw)) return {};
  ScopedHandle process_token(raw);
  DWORD logon_error = ERROR_SUCCESS;
  std::optional<TokenIdentity> identity = QueryTokenIdentity(process_token.get(), &logon_error);
  if (!identity) return {};
  const ResolvedRestrictions resolved = ResolveRestrictions(restrictor, *identity);

  ScopedHandle token;
  // With nothing to take away, as for USER_NONE, a plain duplicate is enough. It still has to be a
  // copy, because the steps below change the default DACL and the label, and must not do that to
  // the process's own token.
  if (resolved.deny_only.empty() && resolved.restricting.empty() &&
      !restrictor.delete_all_privileges) {
    if (!::DuplicateTokenEx(process_token.get(), TOKEN_ALL_ACCESS | TOKEN_QUERY, nullptr,
                            SecurityAnonymous, TokenPrimary, &raw)) {
      return {};
    }
    token.Set(raw);
  } else {
    // The arrays only borrow SID pointers from the resolved lists, which therefore have to stay
    // alive and unchanged until CreateRestrictedToken returns.
    auto to_array = [](const std::vector<Sid>& sids) {
      std::vector<SID_AND_ATTRIBUTES> array;
      for (const Sid& sid : sids) array.push_back({sid.GetPSID(), 0});
      return array;
    };
    std::vector<SID_AND_ATTRIBUTES> deny_only = to_array(resolved.deny_only);
    std::vector<SID_AND_ATTRIBUTES> restricting = to_array(resolved.restricting);
    if (!::CreateRestrictedToken(
            process_token.get(), restrictor.delete_all_privileges ? DISABLE_MAX_PRIVILEGE : 0,
            static_cast<DWORD>(deny_only.size()), deny_only.empty() ? nullptr : deny_only.data(), 0,
            nullptr, static_cast<DWORD>(restricting.size()),
            restricting.empty() ? nullptr : restricting.data(), &raw)) {
      return {};
    }
    token.Set(raw);
  }

  // DISABLE_MAX_PRIVILEGE leaves the traversal privilege in place, so for USER_LOCKDOWN this step
  // is what removes it.
  if (restrictor.delete_all_privileges &&
      !RemovePrivileges(token.get(), restrictor.remove_traversal_privilege)) {
    return {};
  }

  // The default DACL: what objects the child creates without a DACL get.
  std::optional<std::vector<uint8_t>> current = GetTokenInfo(token.get(), TokenDefaultDacl);
  if (!current) return {};
  std::optional<std::vector<DaclEntry>> entries =
      MakeDefaultDaclEntries(restrictor, *identity, logon_error);
  if (!entries) return {};
  const bool conditional = !restrictor.attribute_condition.empty();
  LocalAcl dacl;
  // Points into the query buffer at first, and may be null when the token has no default DACL;
  // ApplyEntry then starts from an empty one.
  const ACL* acl = reinterpret_cast<const TOKEN_DEFAULT_DACL*>(current->data())->DefaultDacl;
  // Each entry is applied to the result of the one before, so their order matters. The new ACL is
  // complete before it replaces the old one, because the pointer being read leads into the ACL
  // that the replacement frees.
  for (const DaclEntry& entry : *entries) {
    LocalAcl next = ApplyEntry(acl, entry);
    if (!next) return {};
    dacl = std::move(next);
    acl = dacl.get();
  }
  if (conditional) {
    // The attribute is read from the new token. If it is missing the build fails, since going on
    // would leave the user with GENERIC_EXECUTE alone and no conditional grant.
    std::optional<std::vector<SecurityAttributeValue>> values =
        QuerySecurityAttribute(token.get(), restrictor.attribute_condition);
    if (!values) return {};
    // The source ACL is still owned by this same variable; it is freed only when the finished copy
    // is assigned.
    dacl = AddConditionalAllow(acl, identity->user,
                               BuildAttributeCondition(restrictor.attribute_condition, *values));
    if (!dacl) return {};
  }
  // Not null here: MakeDefaultDaclEntries adds at least one entry for the user, so the loop above
  // ran. A null pointer would leave the token without a default DACL.
  TOKEN_DEFAULT_DACL default_dacl = {dacl.get()};
  if (!::SetTokenInformation(token.get(), TokenDefaultDacl, &default_dacl, sizeof(default_dacl))) {
    return {};
  }
  if (restrictor.integrity_rid) {
    const Sid label = Sid::FromIntegrityRid(*restrictor.integrity_rid);
    TOKEN_MANDATORY_LABEL mandatory = {{label.GetPSID(), SE_GROUP_INTEGRITY}};
    // The length covers the structure and the SID it points to.
    if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &mandatory,
                               static_cast<DWORD>(sizeof(mandatory) + label.size()))) {
      return {};
    }
  }
  // Up to here the token is a primary one, fit for starting a process. For impersonation a copy is
  // returned, and the primary token is closed when its handle goes out of scope.
  if (primary) return token;
  if (!::DuplicateTokenEx(token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenImpersonation, &raw)) {
    return {};
  }
  return ScopedHandle(raw);
}

ScopedHandle BuildRestrictedToken(TokenLevel level, IntegrityLevel integrity, bool primary,
                                  bool lockdown_default_dacl, const std::optional<Sid>& unique_sid,
                                  const std::wstring& attribute_condition) {
  std::optional<TokenRestrictor> restrictor =
      MakeTokenRestrictor(level, integrity, lockdown_default_dacl, unique_sid, attribute_condition);
  // USER_UNKNOWN ends here with an invalid handle, before the process token is opened.
  if (!restrictor) return {};
  return BuildRestrictedTokenFrom(*restrictor, primary);
}

}  // namespace sandbox
