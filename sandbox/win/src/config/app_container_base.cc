/*
 * Creates app containers, collects their capabilities and turns a given token into lowbox tokens.
 * CreateProfile registers a derived package SID and prepares its folders under a mutex, while
 * CreateLowbox only parses a SID. Each successful capability call rebuilds a pointer list and then
 * the SECURITY_CAPABILITIES record, which point into memory the container owns, so the container
 * must outlive their users. The primary token uses the ordinary capabilities; the impersonation
 * token, which AccessCheck also uses, has its own separate list.
 */
#include "sandbox/win/src/config/app_container_base.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>

#include "base/win/platform_gaps/app_container_sids.h"
#include "base/win/platform_gaps/app_container_token.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

constexpr HRESULT kProfileExists = static_cast<HRESULT>(0x800700B7);
constexpr ACCESS_MASK kFileAllAccess = 0x1F01FF;

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

// Looks the export up at run time, so a system without it gets a null pointer here instead of
// failing to load the program. The caller must test for null before calling.
template <typename Function>
Function ResolveKernelBase(const char* name) {
  HMODULE module = ::GetModuleHandleW(L"kernelbase.dll");
  if (!module) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

using RegisterSidFunction = HRESULT(WINAPI*)(PSID, PCWSTR, PCWSTR);
using UnregisterSidFunction = HRESULT(WINAPI*)(PSID);

// Holds the profile mutex while registration and its folders are made.
class ProfileLock {
 public:
  ProfileLock() : mutex_(::CreateMutexW(nullptr, FALSE, kAppContainerProfileMutex)) {
    if (mutex_.is_valid()) {
      const DWORD wait = ::WaitForSingleObject(mutex_.get(), INFINITE);
      // An abandoned mutex means that its last owner ended without releasing it. The wait still
      // hands over ownership, so it counts as held and has to be released.
      held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
  }
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock() {
    // This runs before mutex_ is destroyed, so the handle is still open. Releasing without
    // ownership would fail, hence the flag.
    if (held_) ::ReleaseMutex(mutex_.get());
  }
  bool held() const { return held_; }

 private:
  ScopedHandle mutex_;
  bool held_ = false;
};

std::optional<std::filesystem::path> PackagesFolder() {
  wchar_t* local = nullptr;
  // The shell requires the caller to free the returned pointer even when the call fails, so both
  // paths do.
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    ::CoTaskMemFree(local);
    return std::nullopt;
  }
  std::filesystem::path path(local);
  ::CoTaskMemFree(local);
  return path / L"Packages";
}

// "AC" in the profile's folder, labelled low (inherited, no write-up) and
// open to the package, with "Temp" inside it.
bool PrepareProfileFolders(const std::wstring& package_name, const Sid& package_sid) {
  std::optional<std::filesystem::path> packages = PackagesFolder();
  if (!packages) return false;
  const std::filesystem::path ac = *packages / package_name / L"AC";
  std::error_code error;
  // Folders that already exist are not an error here, so the error code is tested rather than the
  // returned bool.
  std::filesystem::create_directories(ac, error);
  if (error) return false;

  std::optional<Sid> low = Sid::FromSddlString(L"S-1-16-4096");
  // The ACE structure already counts the first four bytes of the SID, so this is slightly more
  // than needed: 8 + 12 + 12 = 32 bytes, where 28 would do.
  const DWORD sacl_size =
      static_cast<DWORD>(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + low->size());
  std::vector<uint8_t> sacl_bytes(sacl_size);
  PACL sacl = reinterpret_cast<PACL>(sacl_bytes.data());
  if (!::InitializeAcl(sacl, sacl_size, ACL_REVISION) ||
      !::AddMandatoryAce(sacl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                         SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low->GetPSID())) {
    return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring path = ac.wstring();
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // dacl points into this descriptor, so the descriptor must stay allocated until SetEntriesInAclW
  // has merged the old entries into the new list.
  LocalPtr<void> owned_descriptor(descriptor);
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = kFileAllAccess;
  // GRANT_ACCESS merges the package's rights with the entries already there; the existing access
  // to the folder is kept.
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(package_sid.GetPSID());
  PACL new_dacl = nullptr;
  if (::SetEntriesInAclW(1, &access, dacl, &new_dacl) != ERROR_SUCCESS) return false;
  LocalPtr<ACL> owned_dacl(new_dacl);
  if (::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr,
                              nullptr, new_dacl, sacl) != ERROR_SUCCESS) {
    return false;
  }
  // Made after the DACL and label are set, so that a new "Temp" inherits both from "AC". An
  // existing one is accepted.
  std::filesystem::create_directory(ac / L"Temp", error);
  return !error;
}

// Supplies what the generic rights mean for an object type. Types other than files and registry
// keys get standard rights only, so GENERIC_READ on them asks for no type-specific right.
GENERIC_MAPPING MappingFor(SE_OBJECT_TYPE type) {
  switch (type) {
    case SE_FILE_OBJECT:
      return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    case SE_REGISTRY_KEY:
      return {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    default:
      return {STANDARD_RIGHTS_READ, STANDARD_RIGHTS_WRITE, STANDARD_RIGHTS_EXECUTE,
              STANDARD_RIGHTS_ALL};
  }
}

}  // namespace

std::shared_ptr<AppContainerBase> AppContainerBase::CreateProfile(std::wstring_view package_name,
                                                                  std::wstring_view display_name) {
  // The SID follows from the name alone, so another process that uses the same name arrives at the
  // same SID.
  std::optional<std::vector<uint8_t>> sid_bytes =
      base::win::platform_gaps::DeriveAppContainerSid(package_name);
  if (!sid_bytes) return nullptr;
  std::optional<Sid> sid = Sid::FromPSID(sid_bytes->data());
  if (!sid) return nullptr;
  const std::wstring name(package_name);
  const std::wstring display(display_name);

  // Held until return, so a process that finds the profile registered has waited for its creator
  // to finish the folders or to undo the registration.
  ProfileLock lock;
  if (!lock.held()) return nullptr;
  static const auto register_sid =
      ResolveKernelBase<RegisterSidFunction>("AppContainerRegisterSid");
  static const auto unregister_sid =
      ResolveKernelBase<UnregisterSidFunction>("AppContainerUnregisterSid");
  // The unregister call is demanded before anything is registered, because the rollback below
  // depends on it.
  if (!register_sid || !unregister_sid) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const HRESULT hr = register_sid(sid->GetPSID(), name.c_str(), display.c_str());
  // This code also satisfies FAILED, so it must be tested first. An existing profile is opened as
  // kDerived and its folders are left as they are.
  if (hr == kProfileExists) {
    return std::make_shared<AppContainerBase>(name, *sid, AppContainerType::kDerived);
  }
  if (FAILED(hr)) return nullptr;
  if (!PrepareProfileFolders(name, *sid)) {
    // Takes back the registration made just above, so that a later attempt does not mistake the
    // half-made profile for an existing one.
    unregister_sid(sid->GetPSID());
    return nullptr;
  }
  return std::make_shared<AppContainerBase>(name, *sid, AppContainerType::kProfile);
}

std::shared_ptr<AppContainerBase> AppContainerBase::CreateLowbox(const wchar_t* sid_text) {
  std::optional<Sid> sid = Sid::FromSddlString(sid_text);
  if (!sid) return nullptr;
  return std::make_shared<AppContainerBase>(L"lowbox", *sid, AppContainerType::kLowbox);
}

AppContainerBase::AppContainerBase(const std::wstring& package_name, Sid package_sid,
                                   AppContainerType type)
    : package_name_(package_name), package_sid_(std::move(package_sid)), type_(type) {
  // The record points into package_sid_ and later into capabilities_, which is why the class
  // cannot be copied.
  security_capabilities_ = MakeSecurityCapabilities(capabilities_);
}

AppContainerBase::~AppContainerBase() = default;

void AppContainerBase::Capabilities::Add(Sid sid) {
  sids_.push_back(std::move(sid));
  // Both push_back calls can reallocate, so the items are rebuilt from the stored SIDs and list_
  // is pointed at them last. The address of list_ never changes, but an items pointer taken before
  // an Add may dangle afterwards. Duplicates are kept.
  items_.clear();
  for (const Sid& each : sids_) items_.push_back({each.GetPSID(), SE_GROUP_ENABLED});
  list_ = {items_.data(), items_.size()};
}

bool AppContainerBase::Add(Capabilities& capabilities, std::optional<Sid> sid) {
  // A SID that could not be parsed or derived arrives here as nullopt, and the lists stay
  // unchanged.
  if (!sid) return false;
  capabilities.Add(std::move(*sid));
  // Refreshed because the items array may have moved. After an impersonation capability the record
  // comes out the same, since it is made from capabilities_ alone.
  security_capabilities_ = MakeSecurityCapabilities(capabilities_);
  return true;
}

SECURITY_CAPABILITIES AppContainerBase::MakeSecurityCapabilities(
    const Capabilities& capabilities) const {
  const CapabilityList* list = capabilities.list();
  SECURITY_CAPABILITIES record = {};
  record.AppContainerSid = package_sid_.GetPSID();
  // An empty list is passed as a null pointer with count 0.
  record.Capabilities = list->count ? const_cast<SID_AND_ATTRIBUTES*>(list->items) : nullptr;
  record.CapabilityCount = static_cast<DWORD>(list->count);
  return record;
}

// Asks what a thread with the container's impersonation token could do with the named object. The
// return value says only whether the check ran; the verdict is in access_status and the rights in
// granted_access.
bool AppContainerBase::AccessCheck(const wchar_t* object_name, SE_OBJECT_TYPE object_type,
                                   ACCESS_MASK desired_access, ACCESS_MASK* granted_access,
                                   BOOL* access_status) {
  if (!object_name || !granted_access || !access_status) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw)) return false;
  ScopedHandle process_token(raw);
  // The system's AccessCheck accepts only impersonation tokens, so the primary token would not do.
  ScopedHandle lowbox = BuildImpersonationToken(process_token.get());
  if (!lowbox.is_valid()) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      ::GetNamedSecurityInfoW(object_name, object_type,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                  DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor);
  // This API returns its error instead of setting the last error, so it is passed on by hand.
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  LocalPtr<void> owned(descriptor);
  // AccessCheck does not accept generic bits in the desired mask. For a file, GENERIC_READ becomes
  // FILE_GENERIC_READ before the call.
  GENERIC_MAPPING mapping = MappingFor(object_type);
  ::MapGenericMask(&desired_access, &mapping);
  PRIVILEGE_SET privileges = {};
  DWORD privileges_size = sizeof(privileges);
  return ::AccessCheck(descriptor, lowbox.get(), desired_access, &mapping, &privileges,
                       &privileges_size, granted_access, access_status);
}

bool AppContainerBase::AddCapability(WellKnownCapability capability) {
  return Add(capabilities_, Sid::FromKnownCapability(capability));
}
bool AppContainerBase::AddCapabilityByName(const wchar_t* name) {
  return Add(capabilities_, Sid::FromNamedCapability(name));
}
bool AppContainerBase::AddCapabilitySddl(const wchar_t* sid) {
  return Add(capabilities_, Sid::FromSddlString(sid));
}
bool AppContainerBase::AddImpersonationCapability(WellKnownCapability capability) {
  return Add(impersonation_capabilities_, Sid::FromKnownCapability(capability));
}
bool AppContainerBase::AddImpersonationCapabilityByName(const wchar_t* name) {
  return Add(impersonation_capabilities_, Sid::FromNamedCapability(name));
}
bool AppContainerBase::AddImpersonationCapabilitySddl(const wchar_t* sid) {
  return Add(impersonation_capabilities_, Sid::FromSddlString(sid));
}
void AppContainerBase::SetEnableLowPrivilegeAppContainer(bool enable) { low_privilege_ = enable; }
bool AppContainerBase::GetEnableLowPrivilegeAppContainer() { return low_privilege_; }
AppContainerType AppContainerBase::GetAppContainerType() { return type_; }
const CapabilityList* AppContainerBase::GetCapabilities() { return capabilities_.list(); }
const CapabilityList* AppContainerBase::GetImpersonationCapabilities() {
  return impersonation_capabilities_.list();
}
const SECURITY_CAPABILITIES* AppContainerBase::GetSecurityCapabilities() {
  return &security_capabilities_;
}

ScopedHandle AppContainerBase::BuildPrimaryToken(HANDLE token) {
  // A local copy is passed, so the stored record keeps its values whatever the call does with its
  // argument.
  SECURITY_CAPABILITIES record = security_capabilities_;
  HANDLE raw = nullptr;
  if (!base::win::platform_gaps::CreateAppContainerToken(token, &record, &raw)) return {};
  ScopedHandle lowbox(raw);
  // Opens a second handle to the same token with full access; the first handle closes on return.
  if (!::DuplicateHandle(::GetCurrentProcess(), lowbox.get(), ::GetCurrentProcess(), &raw,
                         TOKEN_ALL_ACCESS, FALSE, 0)) {
    return {};
  }
  return ScopedHandle(raw);
}

ScopedHandle AppContainerBase::BuildImpersonationToken(HANDLE token) {
  SECURITY_CAPABILITIES record = MakeSecurityCapabilities(impersonation_capabilities_);
  HANDLE raw = nullptr;
  if (!base::win::platform_gaps::CreateAppContainerToken(token, &record, &raw)) return {};
  ScopedHandle lowbox(raw);
  // Unlike the handle duplication in BuildPrimaryToken, this makes a new token object, since the
  // type has to change from primary to impersonation.
  if (!::DuplicateTokenEx(lowbox.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenImpersonation, &raw)) {
    return {};
  }
  ScopedHandle impersonation(raw);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Carries TOKEN's DACL over to the new token. dacl points into descriptor, which is therefore
  // kept until SetSecurityInfo has read it.
  DWORD error = ::GetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor);
  if (error == ERROR_SUCCESS) {
    LocalPtr<void> owned(descriptor);
    error = ::SetSecurityInfo(impersonation.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  }
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return {};
  }
  return impersonation;
}

namespace {

class SystemAppContainerProvider final : public AppContainerProvider {
 public:
  std::shared_ptr<AppContainer> CreateProfile(std::wstring_view package_name,
                                              std::wstring_view display_name) override {
    return AppContainerBase::CreateProfile(package_name, display_name);
  }
  std::shared_ptr<AppContainer> CreateLowbox(std::wstring_view sid_text) override {
    // A string_view need not end in a null, so the text is copied; the temporary lives until
    // CreateLowbox returns.
    return AppContainerBase::CreateLowbox(std::wstring(sid_text).c_str());
  }
};

}  // namespace

AppContainerProvider* GetSystemAppContainerProvider() {
  // Created on first use and kept for the life of the process; the caller must not delete it.
  static SystemAppContainerProvider provider;
  return &provider;
}

}  // namespace sandbox
