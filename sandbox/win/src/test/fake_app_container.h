// App containers for tests that need a configuration to hold one: their
// answers are fields, and nothing can be added to them. The provider hands
// out what its fields hold and installs itself for its lifetime.
#ifndef SANDBOX_WIN_SRC_TEST_FAKE_APP_CONTAINER_H_
#define SANDBOX_WIN_SRC_TEST_FAKE_APP_CONTAINER_H_

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/win/scoped_local_alloc.h"
#include "sandbox/win/src/common/app_container.h"

namespace sandbox::test {

class FakeAppContainer final : public AppContainer {
 public:
  // SIDs as text; an empty package SID leaves the security capabilities'
  // container SID null.
  struct Fields {
    AppContainerType type = AppContainerType::kProfile;
    std::wstring package_sid;
    std::vector<std::wstring> capabilities;
    std::vector<std::wstring> impersonation_capabilities;
  };

  // No SIDs.
  explicit FakeAppContainer(AppContainerType type = AppContainerType::kProfile);
  explicit FakeAppContainer(Fields fields);
  FakeAppContainer(const FakeAppContainer&) = delete;
  FakeAppContainer& operator=(const FakeAppContainer&) = delete;
  ~FakeAppContainer();

  // AppContainer: every change and access check is refused.
  bool AccessCheck(const wchar_t*, SE_OBJECT_TYPE, ACCESS_MASK, ACCESS_MASK*, BOOL*) override {
    return false;
  }
  bool AddCapability(WellKnownCapability) override { return false; }
  bool AddCapabilityByName(const wchar_t*) override { return false; }
  bool AddCapabilitySddl(const wchar_t*) override { return false; }
  bool AddImpersonationCapability(WellKnownCapability) override { return false; }
  bool AddImpersonationCapabilityByName(const wchar_t*) override { return false; }
  bool AddImpersonationCapabilitySddl(const wchar_t*) override { return false; }
  void SetEnableLowPrivilegeAppContainer(bool) override {}
  bool GetEnableLowPrivilegeAppContainer() override { return false; }
  AppContainerType GetAppContainerType() override { return type_; }
  const CapabilityList* GetCapabilities() override { return &capabilities_.list; }
  const CapabilityList* GetImpersonationCapabilities() override {
    return &impersonation_capabilities_.list;
  }
  const SECURITY_CAPABILITIES* GetSecurityCapabilities() override { return &security_; }

 private:
  // SIDs converted from text, and the list that points at them.
  struct Sids {
    explicit Sids(const std::vector<std::wstring>& texts);
    std::vector<base::win::ScopedLocalAlloc<PSID>> owned;
    std::vector<SID_AND_ATTRIBUTES> items;
    CapabilityList list = {};
  };

  const AppContainerType type_;
  const Sids package_;
  const Sids capabilities_;
  const Sids impersonation_capabilities_;
  SECURITY_CAPABILITIES security_ = {};
};

// What the configuration asked for last, and what it gets: a null container
// is a profile that cannot be made or a lowbox SID that is refused.
class FakeAppContainerProvider final : public AppContainerProvider {
 public:
  FakeAppContainerProvider();
  FakeAppContainerProvider(const FakeAppContainerProvider&) = delete;
  FakeAppContainerProvider& operator=(const FakeAppContainerProvider&) = delete;
  ~FakeAppContainerProvider() override;

  std::shared_ptr<AppContainer> CreateProfile(std::wstring_view package_name,
                                              std::wstring_view display_name) override;
  std::shared_ptr<AppContainer> CreateLowbox(std::wstring_view sid_text) override;

  std::shared_ptr<AppContainer> profile;
  std::shared_ptr<AppContainer> lowbox;
  std::wstring package_name;
  std::wstring display_name;
  std::wstring lowbox_sid;
};

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_FAKE_APP_CONTAINER_H_
