/*
 * Creates desktops for sandboxed children, on the broker's window station or on a new one, with
 * security derived from the broker's current station and desktop. AlternateDesktops keeps at most
 * one desktop of each kind and makes it on demand. PrivateDesktop makes the station first, because
 * the desktop's name and place depend on whether a station handle is held, then builds the
 * desktop's DACL with an added denial for restricted code. Reading the name and lowering the label
 * need a finished desktop.
 */
#include "sandbox/win/src/broker/private_desktop.h"

#include <aclapi.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/win/platform_gaps/user_object_dacl.h"
#include "sandbox/win/src/common/security_ids.h"

namespace sandbox {
namespace {

// 0x13E holds the desktop rights and 0xD0000 holds DELETE, WRITE_DAC and WRITE_OWNER. Reading and
// writing desktop objects are not among the denied rights.
constexpr ACCESS_MASK kDeniedToRestrictedCode =
    DESKTOP_CREATEWINDOW | DESKTOP_CREATEMENU | DESKTOP_HOOKCONTROL | DESKTOP_JOURNALRECORD |
    DESKTOP_JOURNALPLAYBACK | DESKTOP_SWITCHDESKTOP | DELETE | WRITE_DAC | WRITE_OWNER;
static_assert(kDeniedToRestrictedCode == 0xD013E);

// CreateDesktopW requires DESKTOP_CREATEWINDOW, and LowerDesktopLabel needs WRITE_OWNER to set the
// label through this handle.
constexpr ACCESS_MASK kDesktopAccess =
    WRITE_OWNER | WRITE_DAC | READ_CONTROL | DESKTOP_CREATEWINDOW | DESKTOP_READOBJECTS;

// SetEntriesInAclW allocates the ACL it returns, and the caller has to release it with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// A security descriptor whose DACL is built from the bytes of an object's
// DACL (empty: null); the descriptor points into this object.
class ObjectSecurity {
 public:
  explicit ObjectSecurity(std::vector<uint8_t> dacl) : dacl_(std::move(dacl)) {}

  // Applies ENTRIES in order; false when the system refuses one.
  bool Apply(const std::vector<EXPLICIT_ACCESS_W>& entries) {
    // Each round's result becomes the input of the next, so a failure midway leaves the earlier
    // entries applied.
    for (const EXPLICIT_ACCESS_W& entry : entries) {
      PACL result = nullptr;
      EXPLICIT_ACCESS_W copy = entry;
      if (::SetEntriesInAclW(1, &copy, acl(), &result) != ERROR_SUCCESS) return false;
      std::unique_ptr<ACL, LocalFreeDeleter> owned(result);
      const auto* bytes = reinterpret_cast<const uint8_t*>(result);
      dacl_.assign(bytes, bytes + result->AclSize);
    }
    return true;
  }

  bool is_null() const { return dacl_.empty(); }
  std::vector<uint8_t> TakeDacl() { return std::move(dacl_); }

  // The result leads through descriptor_ into dacl_, so this object must outlive the create call
  // that uses it. TRUE with a null ACL sets a null DACL, which allows everyone, rather than
  // leaving the DACL out.
  SECURITY_ATTRIBUTES* attributes() {
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE)) {
      return nullptr;
    }
    attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PACL acl() { return dacl_.empty() ? nullptr : reinterpret_cast<PACL>(dacl_.data()); }

  std::vector<uint8_t> dacl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// The entry keeps only the pointer from GetPSID, so SID must outlive the use of the entry.
EXPLICIT_ACCESS_W AccessEntry(const Sid& sid, ACCESS_MODE mode, ACCESS_MASK access) {
  EXPLICIT_ACCESS_W entry = {};
  entry.grfAccessPermissions = access;
  entry.grfAccessMode = mode;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.GetPSID());
  return entry;
}

std::optional<std::wstring> ObjectName(HANDLE object) {
  wchar_t name[MAX_PATH] = {};
  DWORD needed = 0;
  // The size is in bytes, as the call expects. A name that does not fit makes it fail, so no
  // cut-off name is returned.
  if (!::GetUserObjectInformationW(object, UOI_NAME, name, sizeof(name), &needed)) {
    return std::nullopt;
  }
  if (!name[0]) return std::nullopt;
  return std::wstring(name);
}

}  // namespace

std::optional<std::vector<uint8_t>> MakeAlternateDesktopDacl(std::vector<uint8_t> current) {
  ObjectSecurity security(std::move(current));
  const Sid packages = Sid::FromKnownSid(WellKnownSid::kAllApplicationPackages);
  const Sid world = Sid::FromKnownSid(WellKnownSid::kWorld);
  const Sid restricted = Sid::FromKnownSid(WellKnownSid::kRestrictedCode);
  std::vector<EXPLICIT_ACCESS_W> entries;
  if (security.is_null()) {
    // A null DACL lets everyone in; say so explicitly before denying anything,
    // or the deny entry would leave an ACL that lets nobody else in.
    entries.push_back(AccessEntry(packages, GRANT_ACCESS, GENERIC_ALL));
    entries.push_back(AccessEntry(world, GRANT_ACCESS, GENERIC_ALL));
  }
  // Added last, but SetEntriesInAclW puts denials ahead of grants, so it still overrides the grant
  // to everyone. From a null DACL the result has three entries: the denial and the two grants.
  entries.push_back(AccessEntry(restricted, DENY_ACCESS, kDeniedToRestrictedCode));
  if (!security.Apply(entries)) return std::nullopt;
  return security.TakeDacl();
}

// Process 0x1234 gives "sbox_alternate_desktop_0x1234" on a separate station and
// "sbox_alternate_desktop_local_winstation_0x1234" on the broker's. CreateDesktopW opens an
// existing desktop of the same name, so the id keeps brokers that share a station apart.
std::wstring AlternateDesktopName(bool on_own_station, DWORD process_id) {
  wchar_t id[16];
  std::swprintf(id, std::size(id), L"0x%X", static_cast<unsigned int>(process_id));
  std::wstring name = L"sbox_alternate_desktop_";
  if (!on_own_station) name += L"local_winstation_";
  return name + id;
}

SandboxResult PrivateDesktop::Initialize(bool with_station) {
  if (with_station) {
    const SandboxResult result = CreateStation();
    if (result != kOk) {
      station_.Close();
      return result;
    }
  }
  const SandboxResult result = CreateDesktop();
  if (result != kOk) {
    // CreateDesktop can fail with the desktop handle already stored, for one when the old station
    // cannot be restored, so both handles are closed here.
    desktop_.Close();
    station_.Close();
  }
  return result;
}

SandboxResult PrivateDesktop::CreateStation() {
  HWINSTA current = ::GetProcessWindowStation();
  if (!current) return kStationQueryFailed;
  std::optional<std::vector<uint8_t>> dacl = base::win::platform_gaps::GetUserObjectDacl(current);
  if (!dacl) return kStationSecurityFailed;
  ObjectSecurity security(std::move(*dacl));
  SECURITY_ATTRIBUTES* attributes = security.attributes();
  if (!attributes) return kStationSecurityFailed;
  station_.Set(::CreateWindowStationW(nullptr, 0, GENERIC_READ | WINSTA_CREATEDESKTOP, attributes));
  // When GENERIC_READ is denied, the second try asks for less but keeps WINSTA_CREATEDESKTOP,
  // which making a desktop on the station needs.
  if (!station_.is_valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    station_.Set(::CreateWindowStationW(nullptr, 0, WINSTA_CREATEDESKTOP | WINSTA_READATTRIBUTES,
                                        attributes));
  }
  if (!station_.is_valid()) return kStationCreateFailed;
  // GetDesktopName would turn an unreadable name into an empty part, so a station without one is
  // refused here.
  if (!ObjectName(station_.get())) return kDesktopCreateFailed;
  return kOk;
}

SandboxResult PrivateDesktop::CreateDesktop() {
  const std::wstring name = AlternateDesktopName(station_.is_valid(), ::GetCurrentProcessId());
  HDESK current = ::GetThreadDesktop(::GetCurrentThreadId());
  if (!current) return kDesktopQueryFailed;
  std::optional<std::vector<uint8_t>> dacl = base::win::platform_gaps::GetUserObjectDacl(current);
  if (!dacl) return kDesktopSecurityFailed;
  std::optional<std::vector<uint8_t>> desktop_dacl = MakeAlternateDesktopDacl(std::move(*dacl));
  if (!desktop_dacl) return kDesktopSecurityFailed;
  ObjectSecurity security(std::move(*desktop_dacl));
  SECURITY_ATTRIBUTES* attributes = security.attributes();
  if (!attributes) return kDesktopSecurityFailed;

  if (station_.is_valid()) {
    HWINSTA previous = ::GetProcessWindowStation();
    // CreateDesktopW takes no station argument and uses the process's current one. The switch
    // affects the whole process and is undone before the new handle is examined, so a failed
    // creation does not by itself leave the broker on the child's station.
    if (!::SetProcessWindowStation(station_.get())) return kDesktopCreateFailed;
    desktop_.Set(::CreateDesktopW(name.c_str(), nullptr, nullptr, 0, kDesktopAccess, attributes));
    if (!::SetProcessWindowStation(previous)) return kStationRestoreFailed;
  } else {
    desktop_.Set(::CreateDesktopW(name.c_str(), nullptr, nullptr, 0, kDesktopAccess, attributes));
  }
  if (!desktop_.is_valid() || !ObjectName(desktop_.get())) return kDesktopCreateFailed;
  return kOk;
}

std::wstring PrivateDesktop::GetDesktopName() const {
  CHECK(desktop_.is_valid());
  std::wstring name;
  if (station_.is_valid()) {
    name = ObjectName(station_.get()).value_or(L"") + L"\\";
  }
  return name + ObjectName(desktop_.get()).value_or(L"");
}

SandboxResult PrivateDesktop::LowerDesktopLabel(IntegrityLevel level) {
  if (!desktop_.is_valid()) return kDesktopCreateFailed;
  // Relies on lower levels having larger enum values, with IL_SYSTEM as the starting point.
  if (integrity_level_ >= level) return kOk;
  const wchar_t* label_text = GetIntegrityLevelSid(level);
  std::optional<Sid> label = Sid::FromSddlString(label_text);
  if (!label) return kDesktopLabelFailed;
  // The entry's size already counts the first 4 bytes of the SID, so a 12-byte SID gives 8 + 12 +
  // 12 = 32 bytes, where 28 would do.
  const DWORD size =
      static_cast<DWORD>(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + label->size());
  std::vector<uint8_t> sacl_bytes(size);
  PACL sacl = reinterpret_cast<PACL>(sacl_bytes.data());
  if (!::InitializeAcl(sacl, size, ACL_REVISION) ||
      !::AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                         label->GetPSID()) ||
      ::SetSecurityInfo(desktop_.get(), SE_WINDOW_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, sacl) != ERROR_SUCCESS) {
    return kDesktopLabelFailed;
  }
  // Recorded only once the system has accepted the label, so a failed call can be repeated.
  integrity_level_ = level;
  return kOk;
}

SandboxResult AlternateDesktops::Create(DesktopChoice choice) {
  std::unique_ptr<PrivateDesktop>* slot = nullptr;
  switch (choice) {
    case DesktopChoice::kUserDesktop:
      return kOk;
    case DesktopChoice::kPrivateDesktop:
      slot = &local_desktop_;
      break;
    case DesktopChoice::kPrivateStation:
      slot = &station_desktop_;
      break;
    default:
      return kBadParams;
  }
  if (*slot) return kOk;
  auto desktop = std::make_unique<PrivateDesktop>();
  const SandboxResult result = desktop->Initialize(choice == DesktopChoice::kPrivateStation);
  // A failed desktop is dropped and the slot stays null, so the next request tries again.
  if (result == kOk) *slot = std::move(desktop);
  return result;
}

PrivateDesktop* AlternateDesktops::Get(DesktopChoice choice) const {
  switch (choice) {
    case DesktopChoice::kPrivateDesktop:
      return local_desktop_.get();
    case DesktopChoice::kPrivateStation:
      return station_desktop_.get();
    default:
      return nullptr;
  }
}

std::wstring AlternateDesktops::Name(DesktopChoice choice) const {
  if (choice == DesktopChoice::kUserDesktop) return std::wstring();
  PrivateDesktop* desktop = Get(choice);
  CHECK(desktop);
  return desktop->GetDesktopName();
}

// Pointers handed out by Get dangle after this; a later Create makes new desktops.
void AlternateDesktops::Close() {
  station_desktop_.reset();
  local_desktop_.reset();
}

}  // namespace sandbox
