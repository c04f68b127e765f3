// The app container of a configuration: a registered profile or a lowbox
// SID, with the capabilities its tokens and its process get.
#ifndef SANDBOX_WIN_SRC_CONFIG_APP_CONTAINER_BASE_H_
#define SANDBOX_WIN_SRC_CONFIG_APP_CONTAINER_BASE_H_

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/app_container.h"
#include "sandbox/win/src/common/security_ids.h"

namespace sandbox {

// Serialises profile registration across the processes of the user.
inline constexpr wchar_t kAppContainerProfileMutex[] =
    L"_app_container_profile_lock_0278d671-c445-4dfa-a8b4-d5ccf66d4cc3";

class AppContainerBase final : public AppContainer {
 public:
  // Registers the profile PACKAGE_NAME, or opens it when it exists; null on
  // failure, with nothing left registered.
  static std::shared_ptr<AppContainerBase> CreateProfile(std::wstring_view package_name,
                                                         std::wstring_view display_name);
  // An unregistered container for the SID in SID_TEXT; null when it is not one.
  static std::shared_ptr<AppContainerBase> CreateLowbox(const wchar_t* sid_text);

  AppContainerBase(const std::wstring& package_name, Sid package_sid, AppContainerType type);
  AppContainerBase(const AppContainerBase&) = delete;
  AppContainerBase& operator=(const AppContainerBase&) = delete;
  ~AppContainerBase();

  // AppContainer:
  bool AccessCheck(const wchar_t* object_name, SE_OBJECT_TYPE object_type,
                   ACCESS_MASK desired_access, ACCESS_MASK* granted_access,
                   BOOL* access_status) override;
  bool AddCapability(WellKnownCapability capability) override;
  bool AddCapabilityByName(const wchar_t* name) override;
  bool AddCapabilitySddl(const wchar_t* sid) override;
  bool AddImpersonationCapability(WellKnownCapability capability) override;
  bool AddImpersonationCapabilityByName(const wchar_t* name) override;
  bool AddImpersonationCapabilitySddl(const wchar_t* sid) override;
  void SetEnableLowPrivilegeAppContainer(bool enable) override;
  bool GetEnableLowPrivilegeAppContainer() override;
  AppContainerType GetAppContainerType() override;
  const CapabilityList* GetCapabilities() override;
  const CapabilityList* GetImpersonationCapabilities() override;
  const SECURITY_CAPABILITIES* GetSecurityCapabilities() override;

  const std::wstring& package_name() const { return package_name_; }
  const Sid& package_sid() const { return package_sid_; }

  // Lowbox tokens made from the restricted token TOKEN: the primary one with
  // the capabilities, the impersonation one with the impersonation
  // capabilities and TOKEN's DACL. Invalid on failure, last error set.
  base::win::ScopedHandle BuildPrimaryToken(HANDLE token);
  base::win::ScopedHandle BuildImpersonationToken(HANDLE token);

 private:
  // SIDs with SE_GROUP_ENABLED and the list that points into them.
  class Capabilities {
   public:
    void Add(Sid sid);
    const CapabilityList* list() const { return &list_; }

   private:
    std::vector<Sid> sids_;
    std::vector<SID_AND_ATTRIBUTES> items_;
    CapabilityList list_ = {nullptr, 0};
  };

  bool Add(Capabilities& capabilities, std::optional<Sid> sid);
  SECURITY_CAPABILITIES MakeSecurityCapabilities(const Capabilities& capabilities) const;

  const std::wstring package_name_;
  const Sid package_sid_;
  const AppContainerType type_;
  bool low_privilege_ = false;
  Capabilities capabilities_;
  Capabilities impersonation_capabilities_;
  SECURITY_CAPABILITIES security_capabilities_ = {};
};

// The provider configurations use outside tests: profiles registered with
// the system, lowboxes for a given SID.
AppContainerProvider* GetSystemAppContainerProvider();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_APP_CONTAINER_BASE_H_
