/*
 * Builds the primary and the impersonation token of a sandboxed child from its configuration. Both
 * start as restricted tokens that share one integrity level, DACL condition and optional random
 * SID but have their own token levels. For a lowbox container, each is then replaced by a lowbox
 * token made from it, and the primary one's DACL is opened to all packages. Each step that can
 * fail has its own result code, which tells the caller how far the work got.
 */
#include "sandbox/win/src/broker/sandbox_tokens.h"

#include <aclapi.h>

#include <memory>

#include "sandbox/win/src/broker/restricted_token.h"
#include "sandbox/win/src/config/app_container_base.h"
#include "sandbox/win/src/config/config_base.h"

namespace sandbox {
namespace {

// The security functions used below return memory that must be freed with LocalFree, not delete.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

}  // namespace

bool OpenLowboxTokenToPackages(HANDLE token, const Sid& package_sid) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  // DACL points into this descriptor, so the descriptor must live until the new ACL has been built
  // from it.
  std::unique_ptr<void, LocalFreeDeleter> owned_descriptor(descriptor);
  const Sid packages = Sid::FromKnownSid(WellKnownSid::kAllApplicationPackages);
  EXPLICIT_ACCESS_W entries[2] = {};
  // Revoking removes the package's existing entries from the ACL, while the second entry adds
  // access for the group that all packages belong to. Other entries are carried over from the old
  // DACL.
  entries[0].grfAccessMode = REVOKE_ACCESS;
  entries[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(package_sid.GetPSID());
  entries[1].grfAccessPermissions = TOKEN_ALL_ACCESS;
  entries[1].grfAccessMode = GRANT_ACCESS;
  entries[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(packages.GetPSID());
  for (EXPLICIT_ACCESS_W& entry : entries) {
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  }
  PACL new_dacl = nullptr;
  error = ::SetEntriesInAclW(2, entries, dacl, &new_dacl);
  std::unique_ptr<ACL, LocalFreeDeleter> owned_dacl(new_dacl);
  if (error == ERROR_SUCCESS) {
    error = ::SetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              new_dacl, nullptr);
  }
  ::SetLastError(error);
  return error == ERROR_SUCCESS;
}

SandboxResult BuildTokens(ConfigBase& config, SandboxTokens* tokens) {
  std::optional<Sid> unique_sid;
  // Generated once, so that both tokens carry the same SID and objects opened to it are reachable
  // from either.
  if (config.add_restricting_random_sid()) {
    unique_sid = Sid::GenerateRandomSid();
    if (!unique_sid) return kRestrictedTokenFailed;
  }
  const std::wstring condition = config.dacl_attribute_condition().value_or(L"");
  AppContainer* configured = config.GetAppContainerObject();
  const bool lowbox = configured && configured->GetAppContainerType() == AppContainerType::kLowbox;
  // Only our own containers can make lowbox tokens; any other would leave
  // the child without the container it was configured with.
  auto* container = dynamic_cast<AppContainerBase*>(configured);
  if (lowbox && !container) return kLowboxTokenFailed;

  // Built in a local, so an early return closes whatever was made and leaves the caller's TOKENS
  // untouched.
  SandboxTokens made;
  made.lockdown =
      BuildRestrictedToken(config.GetLockdownTokenLevel(), config.GetIntegrityLevel(),
                           /*primary=*/true, config.lockdown_default_dacl(), unique_sid, condition);
  if (!made.lockdown.is_valid()) return kRestrictedTokenFailed;
  if (lowbox) {
    // The restricted token is only the source here. The assignment closes it once the lowbox token
    // has been made.
    made.lockdown = container->BuildPrimaryToken(made.lockdown.get());
    if (!made.lockdown.is_valid()) return kLowboxTokenFailed;
    if (!OpenLowboxTokenToPackages(made.lockdown.get(), container->package_sid())) {
      return kLowboxDaclFailed;
    }
  }
  made.initial = BuildRestrictedToken(config.GetInitialTokenLevel(), config.GetIntegrityLevel(),
                                      /*primary=*/false, config.lockdown_default_dacl(), unique_sid,
                                      condition);
  if (!made.initial.is_valid()) return kImpersonationTokenFailed;
  if (lowbox) {
    made.initial = container->BuildImpersonationToken(made.initial.get());
    if (!made.initial.is_valid()) return kLowboxImpersonationFailed;
  }
  *tokens = std::move(made);
  return kOk;
}

}  // namespace sandbox
