/*
 * Checks SID derivation against fixed values, the capability lists and record of a lowbox
 * container, its virtual table order, and the failures expected under Wine. The container tests
 * need no registered profile because CreateLowbox only parses a SID. The fixture installs the
 * system provider and a fixed Windows build, so its tests go through ConfigBase and BuildTokens as
 * a launch would. The last test edits the DACL of a duplicated token and reads it back through the
 * system.
 */
#include "sandbox/win/src/config/app_container_base.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <filesystem>

#include "base/win/platform_gaps/app_container_sids.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/sandbox_tokens.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/config_base.h"

namespace sandbox {
namespace {

// Turns each way a derivation can fail into its own text, so that a mismatch shows whether there
// were no bytes, an invalid SID or a SID without a text form.
std::wstring SidText(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return L"none";
  std::optional<Sid> sid = Sid::FromPSID(bytes->data());
  return sid ? sid->ToSddlString().value_or(L"?") : L"invalid";
}

// Expected values from Python's hashlib over the published derivation; the
// calculator's and registryRead's match the SIDs Windows documents.
TEST(AppContainerSidTest, DerivationMatchesThePublishedOne) {
  struct Case {
    const wchar_t* name;
    const wchar_t* sid;
  };
  // The first two names differ only in case and expect the same SID, which pins the case folding;
  // the last covers letters outside ASCII. Package SIDs carry seven hash words after S-1-15-2.
  const Case packages[] = {
      {L"Microsoft.WindowsCalculator_8wekyb3d8bbwe",
       L"S-1-15-2-466767348-3739614953-2700836392-1801644223-4227750657-1087833535-2488631167"},
      {L"MICROSOFT.windowscalculator_8WEKYB3D8BBWE",
       L"S-1-15-2-466767348-3739614953-2700836392-1801644223-4227750657-1087833535-2488631167"},
      {L"orvane.browser.sandbox",
       L"S-1-15-2-1105179359-2259555959-2815561280-3875759038-4269374475-1318633406-3197476286"},
      {L"A", L"S-1-15-2-3937069567-81109666-199193729-4036909440-616594969-3159470276-4124008600"},
      {L"\u00dcn\u00efc\u00f6d\u00e9.Package",
       L"S-1-15-2-4049633008-1404626370-1373953004-516297894-1539088414-1951935725-2738633227"},
  };
  for (const Case& test : packages) {
    EXPECT_EQ(SidText(base::win::platform_gaps::DeriveAppContainerSid(test.name)), test.sid)
        << test.name;
  }
  // Capability SIDs carry eight hash words after S-1-15-3-1024, one more than package SIDs.
  const Case capabilities[] = {
      {L"registryRead",
       L"S-1-15-3-1024-1065365936-1281604716-3511738428-1654721687-432734479-3232135806-"
       L"4053264122-3456934681"},
      {L"lpacCom",
       L"S-1-15-3-1024-2405443489-874036122-4286035555-1823921565-1746547431-2453885448-"
       L"3625952902-991631256"},
  };
  for (const Case& test : capabilities) {
    EXPECT_EQ(SidText(base::win::platform_gaps::DeriveCapabilitySid(test.name)), test.sid)
        << test.name;
  }
  EXPECT_EQ(SidText(base::win::platform_gaps::DeriveAppContainerSid(L"")), L"none");
}

TEST(AppContainerBaseTest, CapabilitiesAndSecurityCapabilities) {
  std::shared_ptr<AppContainerBase> container =
      AppContainerBase::CreateLowbox(L"S-1-15-2-1-2-3-4-5-6-7");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->package_name(), L"lowbox");
  EXPECT_EQ(container->GetAppContainerType(), AppContainerType::kLowbox);
  EXPECT_FALSE(AppContainerBase::CreateLowbox(L"not a sid"));

  EXPECT_TRUE(container->AddCapability(WellKnownCapability::kInternetClient));
  EXPECT_TRUE(container->AddCapability(WellKnownCapability::kSharedUserCertificates));
  EXPECT_TRUE(container->AddCapabilityByName(L"registryRead"));
  EXPECT_TRUE(container->AddCapabilitySddl(L"S-1-15-3-77"));
  // The refused additions must leave the list alone; the count of 4 below covers this one and the
  // two further down.
  EXPECT_FALSE(container->AddCapabilitySddl(L"S-1-bogus"));
  EXPECT_TRUE(container->AddImpersonationCapability(WellKnownCapability::kPicturesLibrary));
  // The last enumerator is 8, so 9 is the first value out of range.
  EXPECT_FALSE(container->AddCapability(static_cast<WellKnownCapability>(9)));
  EXPECT_FALSE(container->AddCapabilityByName(nullptr));

  const CapabilityList* list = container->GetCapabilities();
  ASSERT_EQ(list->count, 4u);
  const wchar_t* expected[] = {
      L"S-1-15-3-1", L"S-1-15-3-9",
      L"S-1-15-3-1024-1065365936-1281604716-3511738428-1654721687-432734479-3232135806-"
      L"4053264122-3456934681",
      L"S-1-15-3-77"};
  // The items must keep the order of the calls, although the array is rebuilt on every addition.
  for (size_t i = 0; i < list->count; ++i) {
    EXPECT_EQ(Sid::FromPSID(list->items[i].Sid)->ToSddlString(), expected[i]);
    EXPECT_EQ(list->items[i].Attributes, static_cast<DWORD>(SE_GROUP_ENABLED));
  }
  // The impersonation capability went into its own list only. kPicturesLibrary is 3 in the
  // enumeration, hence S-1-15-3-4.
  ASSERT_EQ(container->GetImpersonationCapabilities()->count, 1u);
  EXPECT_EQ(Sid::FromPSID(container->GetImpersonationCapabilities()->items[0].Sid)->ToSddlString(),
            L"S-1-15-3-4");

  // Two 8-byte pointers and two 4-byte numbers make 24 bytes, so this holds in 64-bit builds only.
  static_assert(sizeof(SECURITY_CAPABILITIES) == 24);
  const SECURITY_CAPABILITIES* record = container->GetSecurityCapabilities();
  EXPECT_EQ(Sid::FromPSID(record->AppContainerSid)->ToSddlString(), L"S-1-15-2-1-2-3-4-5-6-7");
  EXPECT_EQ(record->CapabilityCount, 4u);
  // Compares addresses, not contents: the record must follow the items array when an addition
  // moves it.
  EXPECT_EQ(record->Capabilities, list->items);

  container->SetEnableLowPrivilegeAppContainer(true);
  EXPECT_TRUE(container->GetEnableLowPrivilegeAppContainer());
}

// The main library calls through the table by slot number.
TEST(AppContainerBaseTest, SlotOrder) {
  std::shared_ptr<AppContainerBase> container =
      AppContainerBase::CreateLowbox(L"S-1-15-2-1-2-3-4-5-6-7");
  AppContainer* object = container.get();
  // The object starts with the pointer to its virtual table. The calls below pass the object as an
  // ordinary first argument, which matches how a 64-bit member function receives it.
  void** table = *reinterpret_cast<void***>(object);
  using GetType = AppContainerType (*)(AppContainer*);
  using SetLowPrivilege = void (*)(AppContainer*, bool);
  using GetLowPrivilege = bool (*)(AppContainer*);
  using GetRecord = const SECURITY_CAPABILITIES* (*)(AppContainer*);
  using AddByName = bool (*)(AppContainer*, const wchar_t*);
  // Slots count from 0 at AccessCheck, in the order of the overrides in the class: the type query
  // is 9 and the security record 12. A virtual function inserted earlier would shift them and
  // break callers that use numbers.
  EXPECT_EQ(reinterpret_cast<GetType>(table[9])(object), AppContainerType::kLowbox);
  reinterpret_cast<SetLowPrivilege>(table[7])(object, true);
  EXPECT_TRUE(reinterpret_cast<GetLowPrivilege>(table[8])(object));
  EXPECT_TRUE(reinterpret_cast<AddByName>(table[5])(object, L"lpacCom"));
  // Slot 5 must be the impersonation variant of adding by name; the ordinary variant is slot 2 and
  // would leave this count at 0.
  EXPECT_EQ(container->GetImpersonationCapabilities()->count, 1u);
  EXPECT_EQ(reinterpret_cast<GetRecord>(table[12])(object), container->GetSecurityCapabilities());
}

// build_ is set before the constructor body runs and restored after the destructor body, so the
// provider is installed and removed under the fixed build.
class AppContainerOnWineTest : public testing::Test {
 protected:
  AppContainerOnWineTest() { SetAppContainerProvider(GetSystemAppContainerProvider()); }
  ~AppContainerOnWineTest() override { SetAppContainerProvider(nullptr); }
  ScopedWindowsBuildForTesting build_{kBuild19041};
};

// Without the system's registration call a profile cannot be made: the
// configuration reports it and nothing is left registered, locked or on disk.
TEST_F(AppContainerOnWineTest, ProfileFailsAndLeavesNothing) {
  constexpr wchar_t kName[] = L"orvane.test.profile";
  ConfigBase config;
  EXPECT_EQ(config.UseAppContainerProfile(kName), kAppContainerFailed);
  EXPECT_EQ(config.GetAppContainerObject(), nullptr);
  // A named mutex disappears with its last handle, so failing to open it shows that the lock's
  // handle was closed on the failure path.
  base::win::ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, kAppContainerProfileMutex));
  EXPECT_FALSE(mutex.is_valid());
  wchar_t* local = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const std::filesystem::path folder = std::filesystem::path(local) / L"Packages" / kName;
  ::CoTaskMemFree(local);
  // Registration comes before the folders are prepared, so a failure there must not have created
  // this one.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Wine's lowbox call "succeeds" without a token; that is a failed launch.
TEST_F(AppContainerOnWineTest, LowboxTokenFailsCleanly) {
  ConfigBase config;
  // Setting the SID only parses it, so it succeeds even here; the failure has to surface later,
  // when the tokens are built.
  ASSERT_EQ(config.SetLowboxSid(L"S-1-15-2-1-2-3-4-5-6-7"), kOk);
  ASSERT_NE(config.GetAppContainerObject(), nullptr);
  SandboxTokens tokens;
  EXPECT_EQ(BuildTokens(config, &tokens), kLowboxTokenFailed);
  EXPECT_NE(::GetLastError(), 0u);
  // A failed build must not hand out one token without the other.
  EXPECT_FALSE(tokens.lockdown.is_valid());
  EXPECT_FALSE(tokens.initial.is_valid());

  ACCESS_MASK granted = 0;
  BOOL status = TRUE;
  ::SetLastError(0);
  // The check cannot go on without its impersonation token. The last error was cleared just
  // before, so a nonzero value afterwards was set during this call.
  EXPECT_FALSE(config.GetAppContainerObject()->AccessCheck(L"C:\\windows", SE_FILE_OBJECT,
                                                           GENERIC_READ, &granted, &status));
  EXPECT_NE(::GetLastError(), 0u);
}

}  // namespace
}  // namespace sandbox

namespace sandbox {
namespace {

// The DACL step of a lowbox token, on a token Wine can make, read back with
// the system's own security query.
TEST(AppContainerBaseTest, LowboxTokenDaclLeavesThePackageOut) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw));
  base::win::ScopedHandle process_token(raw);
  // Works on a duplicate, so that the DACL changes below do not touch the token the test process
  // itself runs with.
  ASSERT_TRUE(::DuplicateTokenEx(process_token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityAnonymous,
                                 TokenPrimary, &raw));
  base::win::ScopedHandle token(raw);
  const std::wstring package = L"S-1-15-2-1-2-3-4-5-6-7";
  // Starts with full generic access for the package and for the local system, so the test can tell
  // the replaced entry from the one that must survive.
  std::wstring sddl = L"D:(A;;GA;;;" + package + L")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR start = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &start, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL start_dacl = nullptr;
  // start_dacl points into start, which can be freed only after SetSecurityInfo has applied it.
  ASSERT_TRUE(::GetSecurityDescriptorDacl(start, &present, &start_dacl, &defaulted));
  ASSERT_EQ(::SetSecurityInfo(token.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, start_dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(start);

  ASSERT_TRUE(OpenLowboxTokenToPackages(token.get(), *Sid::FromSddlString(package.c_str())));

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(token.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The cast above fits only this ACE type, so the type is checked before the SID and mask are
    // read.
    ASSERT_EQ(allow->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // SidStart is the first part of the SID stored inside the ACE, so its address serves as a SID
    // pointer.
    allowed.emplace_back(*Sid::FromPSID(&allow->SidStart)->ToSddlString(), allow->Mask);
  }
  ::LocalFree(descriptor);
  // The package's own entry is gone and S-1-15-2-1, all application packages, has TOKEN_ALL_ACCESS
  // in its place. The system's entry keeps its unmapped GENERIC_ALL. The vectors are compared in
  // order, so the position of the entries counts too.
  const std::vector<std::pair<std::wstring, ACCESS_MASK>> expected = {
      {L"S-1-15-2-1", TOKEN_ALL_ACCESS}, {L"S-1-5-18", GENERIC_ALL}};
  EXPECT_EQ(allowed, expected);
}

}  // namespace
}  // namespace sandbox
