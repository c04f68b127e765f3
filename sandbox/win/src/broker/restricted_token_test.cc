/*
 * Checks how a token level turns into deny-only groups, restricting SIDs, privileges, an integrity
 * level and a default DACL. The tests on FakeIdentity compare plain data and need no real token.
 * Others build tokens through BuildRestrictedToken or BuildTokens and read them back from the
 * system, two of them through a child process started with the token. SIDs and ACEs are compared
 * as SDDL text or small value structs, because the raw structures hold pointers into the buffers
 * they were read into.
 */
#include "sandbox/win/src/broker/restricted_token.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <set>

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/sandbox_tokens.h"
#include "sandbox/win/src/broker/token_info.h"
#include "sandbox/win/src/config/config_base.h"
#include "sandbox/win/src/test/os_objects_test_util.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// A SID that cannot be converted becomes a question mark, which equals no expected SID, so the
// comparison fails instead of crashing.
std::wstring Text(const Sid& sid) { return sid.ToSddlString().value_or(L"?"); }
// SID must be one that FromPSID accepts, because the result is dereferenced at once.
std::wstring Text(PSID sid) { return Text(*Sid::FromPSID(sid)); }

// A set drops order and duplicates, so tests built on it check which SIDs were resolved, not in
// what order or how often.
std::set<std::wstring> Texts(const std::vector<Sid>& sids) {
  std::set<std::wstring> texts;
  for (const Sid& sid : sids) texts.insert(Text(sid));
  return texts;
}

// Made-up SIDs in realistic forms: an account, a logon session (S-1-5-5-x-y) and one that is in no
// group of the fake identity, so each can be told apart in the expected sets.
constexpr wchar_t kUser[] = L"S-1-5-21-1-2-3-1000";
constexpr wchar_t kLogon[] = L"S-1-5-5-0-999";
constexpr wchar_t kUnique[] = L"S-1-5-21-9-9-9-9";

// Everyone, Users, Administrators, Interactive, Authenticated Users and Local are plain enabled
// groups. The logon SID and the integrity label follow in the same list, as in a real token, so
// resolving has to treat them apart from the rest.
TokenIdentity FakeIdentity() {
  auto sid = [](const wchar_t* text) { return *Sid::FromSddlString(text); };
  TokenIdentity identity{sid(kUser), {}, sid(kLogon)};
  const DWORD enabled = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY;
  for (const wchar_t* group :
       {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-32-544", L"S-1-5-4", L"S-1-5-11", L"S-1-2-0"}) {
    identity.groups.push_back({sid(group), enabled});
  }
  identity.groups.push_back({sid(kLogon), enabled | SE_GROUP_LOGON_ID});
  // 8192 is 0x2000, the medium level. No expected set contains this SID, so a resolver that took
  // the label for a normal group would fail.
  identity.groups.push_back({sid(L"S-1-16-8192"), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED});
  return identity;
}

// The level table, resolved against a token with the usual groups.
TEST(RestrictedTokenTest, LevelsResolveToTheirTables) {
  // The six plain groups of FakeIdentity. Lockdown makes these and the user deny-only, seven SIDs
  // in all, but neither the logon SID nor the label.
  const std::set<std::wstring> all_groups = {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-32-544",
                                             L"S-1-5-4", L"S-1-5-11",     L"S-1-2-0"};
  struct Case {
    TokenLevel level;
    std::set<std::wstring> deny_only;
    std::set<std::wstring> restricting;
    bool delete_privileges;
    bool remove_traversal;
  };
  // Takes the set by value, so all_groups stays unchanged for the next case.
  auto plus = [](std::set<std::wstring> set, std::initializer_list<const wchar_t*> more) {
    for (const wchar_t* text : more) set.insert(text);
    return set;
  };
  // Of the six groups, USER_LIMITED makes Administrators, Authenticated Users and Local deny-only,
  // which leaves Everyone, Users and Interactive enabled. Each case is run with kUnique, yet the
  // last two expect it nowhere: those levels take no unique SID.
  const Case cases[] = {
      {USER_LOCKDOWN, plus(all_groups, {kUser}), {L"S-1-0-0", kUnique}, true, true},
      {USER_LIMITED,
       {L"S-1-5-32-544", L"S-1-5-11", L"S-1-2-0"},
       {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-12", kUnique, kLogon},
       true,
       false},
      {USER_INTERACTIVE,
       {L"S-1-5-32-544", L"S-1-2-0"},
       {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-12", kUser, kLogon, kUnique},
       true,
       false},
      {USER_RESTRICTED_NON_ADMIN,
       {L"S-1-5-32-544", L"S-1-2-0"},
       {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-4", L"S-1-5-11", L"S-1-5-12", kUser, kLogon, kUnique},
       true,
       false},
      // Every group, the logon SID included, so access stays exactly the same.
      {USER_RESTRICTED_SAME_ACCESS, {}, plus(all_groups, {kUser, kLogon}), false, false},
      {USER_NONE, {}, {}, false, false},
  };
  const TokenIdentity identity = FakeIdentity();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.level);
    std::optional<TokenRestrictor> restrictor =
        MakeTokenRestrictor(test.level, IL_LOW, false, Sid::FromSddlString(kUnique), L"");
    ASSERT_TRUE(restrictor);
    const ResolvedRestrictions resolved = ResolveRestrictions(*restrictor, identity);
    EXPECT_EQ(Texts(resolved.deny_only), test.deny_only);
    EXPECT_EQ(Texts(resolved.restricting), test.restricting);
    EXPECT_EQ(restrictor->delete_all_privileges, test.delete_privileges);
    EXPECT_EQ(restrictor->remove_traversal_privilege, test.remove_traversal);
    // IL_LOW is requested in each case, so the RID is 0x1000 whatever the token level.
    EXPECT_EQ(restrictor->integrity_rid, std::optional<DWORD>(0x1000));
  }
  // USER_UNKNOWN gives no restrictor at all, rather than one without restrictions.
  EXPECT_FALSE(MakeTokenRestrictor(USER_UNKNOWN, IL_LOW, false, std::nullopt, L""));
}

TEST(RestrictedTokenTest, DefaultDaclEntries) {
  struct Case {
    bool lockdown;
    bool has_logon;
    DWORD logon_error;
    const wchar_t* condition;
    std::optional<std::vector<std::wstring>> expected;  // "mode mask sid"
  };
  const std::wstring user = kUser;
  // The masks are hex without a prefix: 10000000 is GENERIC_ALL, 20000000 is GENERIC_EXECUTE and
  // 20000 is READ_CONTROL. With lockdown set, the restricted code entry gives way to one for the
  // logon SID. When there is no logon SID, ERROR_NOT_FOUND merely drops that entry, while
  // ERROR_INVALID_PARAMETER yields no list. With a condition, the user has two entries and owner
  // rights are added.
  const Case cases[] = {
      {false, true, ERROR_SUCCESS, L"",
       std::vector<std::wstring>{L"0 10000000 S-1-5-12", L"0 10000000 " + user}},
      {true, true, ERROR_SUCCESS, L"",
       std::vector<std::wstring>{L"3 0 " + std::wstring(kLogon), L"0 10000000 " + user}},
      {true, false, ERROR_NOT_FOUND, L"", std::vector<std::wstring>{L"0 10000000 " + user}},
      {true, false, ERROR_INVALID_PARAMETER, L"", std::nullopt},
      {false, true, ERROR_SUCCESS, L"WIN://X",
       std::vector<std::wstring>{L"0 10000000 S-1-5-12", L"3 10000000 " + user,
                                 L"0 20000000 " + user, L"0 20000 S-1-3-4"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.lockdown << test.has_logon << test.logon_error);
    TokenIdentity identity = FakeIdentity();
    // With no logon SID, the error passed below decides whether that is a normal state or a
    // failure.
    if (!test.has_logon) identity.logon_sid.reset();
    std::optional<TokenRestrictor> restrictor =
        MakeTokenRestrictor(USER_LIMITED, IL_DEFAULT, test.lockdown, std::nullopt, test.condition);
    ASSERT_TRUE(restrictor);
    std::optional<std::vector<DaclEntry>> entries =
        MakeDefaultDaclEntries(*restrictor, identity, test.logon_error);
    ASSERT_EQ(entries.has_value(), test.expected.has_value());
    // Both lists are absent here, as the case expects, so there is nothing to compare.
    if (!entries) continue;
    // Unlike Texts, a vector keeps the order, so the order of the entries is checked too.
    std::vector<std::wstring> texts;
    for (const DaclEntry& entry : *entries) {
      // A 32-bit mask has at most eight hex digits, so the text and its terminator fit.
      wchar_t mask[16];
      std::swprintf(mask, std::size(mask), L"%lx", static_cast<unsigned long>(entry.access));
      texts.push_back(std::to_wstring(static_cast<uint32_t>(entry.mode)) + L" " + mask + L" " +
                      Text(entry.sid));
    }
    EXPECT_EQ(texts, *test.expected);
  }
  // A unique SID comes before the user's entries.
  std::optional<TokenRestrictor> unique =
      MakeTokenRestrictor(USER_LOCKDOWN, IL_DEFAULT, false, Sid::FromSddlString(kUnique), L"");
  std::optional<std::vector<DaclEntry>> entries =
      MakeDefaultDaclEntries(*unique, FakeIdentity(), ERROR_SUCCESS);
  ASSERT_TRUE(entries && entries->size() == 4);
  EXPECT_EQ(Text((*entries)[1].sid), kUnique);
  // An ACE for owner rights replaces the access an owner has implicitly. With READ_CONTROL alone,
  // the owner can read the DACL but no longer rewrite it.
  EXPECT_EQ(Text((*entries)[2].sid), L"S-1-3-4");
  EXPECT_EQ((*entries)[2].access, static_cast<ACCESS_MASK>(READ_CONTROL));
}

TEST(RestrictedTokenTest, IntegrityRids) {
  // Indexed by the numeric value of IntegrityLevel, so the order must follow the enum and each
  // value up to IL_DEFAULT needs an entry, or the loop reads past the end. The empty last entry
  // means no RID, which is not the same as the RID 0 before it.
  const std::optional<DWORD> expected[] = {0x4000, 0x3000, 0x2000, 0x1800,
                                           0x1000, 0x800,  0,      std::nullopt};
  for (uint32_t level = 0; level <= IL_DEFAULT; ++level) {
    EXPECT_EQ(GetIntegrityRid(static_cast<IntegrityLevel>(level)), expected[level]) << level;
  }
}

TEST(RestrictedTokenDeathTest, UnknownIntegrityLevelIsFatal) {
  // Eight is one past the last index of the table in the test above, and the death message must
  // name it.
  EXPECT_DEATH(GetIntegrityRid(static_cast<IntegrityLevel>(8)), "integrity level 8");
}

TEST(RestrictedTokenTest, AttributeConditionText) {
  EXPECT_EQ(BuildAttributeCondition(L"WIN://SYSAPPID", {std::wstring(L"a.b"), std::wstring(L"c")}),
            L"(WIN://SYSAPPID == {\"a.b\",\"c\"})");
  // Integers go in unquoted. The second value is the largest uint64_t, which would come out as -1
  // if printed as signed, and -3 checks the opposite mistake.
  EXPECT_EQ(BuildAttributeCondition(L"n", {int64_t{-3}, uint64_t{18446744073709551615u}}),
            L"(n == {-3,18446744073709551615})");
}

// An ACE copied out as plain values. Both operators compare the same three fields, so sorting
// makes equal entries neighbours and std::unique can drop the repeats.
struct Ace {
  BYTE type;
  ACCESS_MASK mask;
  std::wstring sid;
  bool operator<(const Ace& other) const {
    return std::tie(type, mask, sid) < std::tie(other.type, other.mask, other.sid);
  }
  bool operator==(const Ace& other) const {
    return std::tie(type, mask, sid) == std::tie(other.type, other.mask, other.sid);
  }
};

// Returns the entries in ACL order. A failed query and a null DACL both give an empty vector, so
// callers cannot tell the two apart.
std::vector<Ace> DefaultDacl(HANDLE token) {
  std::optional<std::vector<uint8_t>> info = GetTokenInfo(token, TokenDefaultDacl);
  std::vector<Ace> aces;
  if (!info) return aces;
  PACL acl = reinterpret_cast<TOKEN_DEFAULT_DACL*>(info->data())->DefaultDacl;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) break;
    // A basic access-denied ACE has the same layout, and the type is kept in the result, so an
    // allow and a deny entry do not compare equal.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // The SID lies inside INFO, which is freed on return, so it is turned into text here.
    aces.push_back({ace->Header.AceType, ace->Mask, Text(&ace->SidStart)});
  }
  return aces;
}

// Real tokens carry the account that runs the tests, not kUser. The SID pointer leads into the
// queried buffer, so the text is made while that buffer is alive.
std::wstring ProcessUser() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  ScopedHandle token(raw);
  std::optional<std::vector<uint8_t>> user = GetTokenInfo(token.get(), TokenUser);
  return Text(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid);
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. SDDL SID
// text is plain ASCII, so narrowing it loses nothing, and std::dec resets the stream for whatever
// is printed next.
void PrintTo(const Ace& ace, std::ostream* out) {
  *out << int{ace.type} << "/0x" << std::hex << ace.mask << std::dec << "/"
       << std::string(ace.sid.begin(), ace.sid.end());
}

// All three fields must match: an ACE for the same SID with another mask does not count.
bool HasAce(const std::vector<Ace>& aces, const Ace& ace) {
  return std::find(aces.begin(), aces.end(), ace) != aces.end();
}

// The lockdown token as a child process actually got it, read back through
// the child's own token.
TEST(RestrictedTokenTest, LockdownChildTokenFromTheSystem) {
  ScopedHandle token = BuildRestrictedToken(USER_LOCKDOWN, IL_DEFAULT, /*primary=*/true,
                                            /*lockdown_default_dacl=*/false, std::nullopt, L"");
  ASSERT_TRUE(token.is_valid());
  ChildProcess child = StartTestChild(L"wait", token.get());
  ASSERT_TRUE(child.process.is_valid()) << ::GetLastError();
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(child.process.get(), TOKEN_QUERY, &raw));
  ScopedHandle child_token(raw);

  std::optional<std::vector<uint8_t>> groups = GetTokenInfo(child_token.get(), TokenGroups);
  ASSERT_TRUE(groups);
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups->data());
  ASSERT_GT(list->GroupCount, 0u);
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const DWORD attributes = list->Groups[i].Attributes;
    SCOPED_TRACE(Text(list->Groups[i].Sid));
    // The label and the logon SID are exempt from the deny-only rule. SE_GROUP_LOGON_ID spans two
    // bits (0xC0000000), so the whole mask is compared; a test for non-zero would also skip a
    // group with just one of them.
    if ((attributes & SE_GROUP_INTEGRITY) ||
        (attributes & SE_GROUP_LOGON_ID) == static_cast<DWORD>(SE_GROUP_LOGON_ID)) {
      continue;
    }
    EXPECT_TRUE(attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    EXPECT_FALSE(attributes & SE_GROUP_ENABLED);
  }
  std::optional<std::vector<uint8_t>> privileges = GetTokenInfo(child_token.get(), TokenPrivileges);
  ASSERT_TRUE(privileges);
  // Zero means that even the traversal privilege is gone, which USER_LIMITED keeps in the next
  // test.
  EXPECT_EQ(reinterpret_cast<TOKEN_PRIVILEGES*>(privileges->data())->PrivilegeCount, 0u);

  // The browser's own default DACL plus restricted code and the user, both
  // with full access.
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
  // RAW could be reused because child_token already owns the earlier handle.
  ScopedHandle own_token(raw);
  std::vector<Ace> expected = DefaultDacl(own_token.get());
  expected.push_back({ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-5-12"});
  expected.push_back({ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, ProcessUser()});
  std::sort(expected.begin(), expected.end());
  // This process's DACL may already hold one of the added entries, such as full access for the
  // user. The repeat is removed because the token is expected to hold it once.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  std::vector<Ace> dacl = DefaultDacl(child_token.get());
  // Sorted but not deduplicated, so an entry that the token really holds twice fails the
  // comparison.
  std::sort(dacl.begin(), dacl.end());
  EXPECT_EQ(dacl, expected);
  ::TerminateProcess(child.process.get(), 0);
}

// The lockdown default DACL with a unique SID: the logon SID is gone and the
// unique SID and owner rights are in.
TEST(RestrictedTokenTest, LockdownDefaultDaclWithUniqueSid) {
  const std::optional<Sid> unique = Sid::GenerateRandomSid();
  ASSERT_TRUE(unique);
  ScopedHandle token = BuildRestrictedToken(USER_LIMITED, IL_DEFAULT, true,
                                            /*lockdown_default_dacl=*/true, unique, L"");
  ASSERT_TRUE(token.is_valid());
  ChildProcess child = StartTestChild(L"wait", token.get());
  ASSERT_TRUE(child.process.is_valid());
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(child.process.get(), TOKEN_QUERY, &raw));
  ScopedHandle child_token(raw);
  const std::vector<Ace> dacl = DefaultDacl(child_token.get());
  // Only the traversal privilege is left.
  std::optional<std::vector<uint8_t>> privileges = GetTokenInfo(child_token.get(), TokenPrivileges);
  ::TerminateProcess(child.process.get(), 0);
  // Checked after the child has been ended, so the early return of a failed assertion cannot skip
  // TerminateProcess.
  ASSERT_TRUE(privileges);
  const auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(privileges->data());
  ASSERT_EQ(list->PrivilegeCount, 1u);
  LUID traversal = {};
  // The system assigns privilege LUIDs, so the expected one is looked up by name.
  ASSERT_TRUE(::LookupPrivilegeValueW(nullptr, SE_CHANGE_NOTIFY_NAME, &traversal));
  EXPECT_EQ(list->Privileges[0].Luid.LowPart, traversal.LowPart);

  EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, Text(*unique)}));
  EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, READ_CONTROL, L"S-1-3-4"}));
  EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, ProcessUser()}));
  // The locked-down DACL leaves out the restricted code entry that the previous test expects.
  EXPECT_FALSE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-5-12"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // npos means the ACE does not name a logon SID.
  for (const Ace& ace : dacl) EXPECT_EQ(ace.sid.rfind(L"S-1-5-5-", 0), std::wstring::npos);
}

// Deny-only groups as the system's access check honours them.
TEST(RestrictedTokenTest, AccessCheckRefusesDenyOnlyGroups) {
  struct Case {
    TokenLevel level;
    const wchar_t* granted_to;
    bool allowed;
  };
  const Case cases[] = {
      {USER_LOCKDOWN, L"S-1-5-32-545", false}, {USER_LOCKDOWN, L"S-1-1-0", false},
      {USER_LIMITED, L"S-1-5-32-545", true},   {USER_LIMITED, L"S-1-5-32-544", false},
      {USER_INTERACTIVE, L"S-1-5-11", true},   {USER_NONE, L"S-1-5-32-544", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.level << " " << test.granted_to);
    // For Everyone this gives O:BAG:BAD:(A;;GR;;;S-1-1-0), an object owned by Administrators whose
    // single ACE allows generic read to the SID under test.
    std::wstring sddl = L"O:BAG:BAD:(A;;GR;;;" + std::wstring(test.granted_to) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    // AccessCheck accepts only impersonation tokens, so a primary one would make the call itself
    // fail.
    ScopedHandle token =
        BuildRestrictedToken(test.level, IL_DEFAULT, /*primary=*/false, false, std::nullopt, L"");
    ASSERT_TRUE(token.is_valid());
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    // AccessCheck takes no generic bits in the desired access, so GENERIC_READ is first mapped to
    // FILE_GENERIC_READ.
    DWORD desired = GENERIC_READ;
    ::MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges = {};
    DWORD privileges_size = sizeof(privileges);
    DWORD granted = 0;
    // The return value of AccessCheck says only whether the check ran; the verdict is in STATUS.
    BOOL status = FALSE;
    EXPECT_TRUE(::AccessCheck(descriptor, token.get(), desired, &mapping, &privileges,
                              &privileges_size, &granted, &status));
    ::LocalFree(descriptor);
    EXPECT_EQ(status != FALSE, test.allowed);
  }
}

// What only Windows enforces, checked on the token as built; Wine keeps
// neither restricting SIDs nor labels.
TEST(RestrictedTokenTest, WindowsOnlyRestrictingSidsAndLabel) {
  if (base::win::platform_gaps::RunningUnderWine())
    GTEST_SKIP() << "restricting SIDs and labels are not kept by Wine";
  ScopedHandle token = BuildRestrictedToken(USER_LOCKDOWN, IL_LOW, true, false, std::nullopt, L"");
  ASSERT_TRUE(token.is_valid());
  std::optional<std::vector<uint8_t>> restricted = GetTokenInfo(token.get(), TokenRestrictedSids);
  ASSERT_TRUE(restricted);
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(restricted->data());
  // Without a unique SID the null SID stands alone. With one, as in the level table, there would
  // be two.
  ASSERT_EQ(list->GroupCount, 1u);
  EXPECT_EQ(Text(list->Groups[0].Sid), L"S-1-0-0");
  std::optional<std::vector<uint8_t>> label = GetTokenInfo(token.get(), TokenIntegrityLevel);
  ASSERT_TRUE(label);
  // 4096 is 0x1000, the RID for IL_LOW.
  EXPECT_EQ(Text(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid),
            L"S-1-16-4096");
}

TEST(RestrictedTokenTest, BuildTokensGivesPrimaryAndImpersonation) {
  ConfigBase config;
  ASSERT_EQ(config.SetTokenLevels(USER_RESTRICTED_NON_ADMIN, USER_LOCKDOWN), kOk);
  ASSERT_EQ(config.SetIntegrityLevel(IL_LOW), kOk);
  config.AddRandomRestrictingSid();
  SandboxTokens tokens;
  ASSERT_EQ(BuildTokens(config, &tokens), kOk);
  // A failed query gives 0, which is neither TokenPrimary (1) nor TokenImpersonation (2), so
  // either comparison then fails.
  auto type_of = [](HANDLE token) {
    std::optional<std::vector<uint8_t>> type = GetTokenInfo(token, TokenType);
    return type ? *reinterpret_cast<TOKEN_TYPE*>(type->data()) : TOKEN_TYPE(0);
  };
  EXPECT_EQ(type_of(tokens.lockdown.get()), TokenPrimary);
  EXPECT_EQ(type_of(tokens.initial.get()), TokenImpersonation);
  std::optional<std::vector<uint8_t>> level =
      GetTokenInfo(tokens.initial.get(), TokenImpersonationLevel);
  ASSERT_TRUE(level);
  EXPECT_EQ(*reinterpret_cast<SECURITY_IMPERSONATION_LEVEL*>(level->data()), SecurityImpersonation);

  // A condition naming an attribute the token does not carry makes no token.
  ConfigBase conditional;
  conditional.SetDaclAttributeCondition(L"ORVANE://NO-SUCH-ATTRIBUTE");
  SandboxTokens none;
  // BuildTokens writes its output only on success, so the handles in NONE stay empty.
  EXPECT_EQ(BuildTokens(conditional, &none), kRestrictedTokenFailed);
  EXPECT_FALSE(none.lockdown.is_valid());
}

}  // namespace
}  // namespace sandbox
