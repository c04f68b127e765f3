#include "sandbox/win/src/test/fake_app_container.h"

#include <sddl.h>

#include <utility>

#include "base/logging.h"

namespace sandbox::test {

FakeAppContainer::Sids::Sids(const std::vector<std::wstring>& texts) {
  for (const std::wstring& text : texts) {
    base::win::ScopedLocalAlloc<PSID> sid;
    CHECK(::ConvertStringSidToSidW(text.c_str(), sid.Receive()));
    items.push_back({sid.Get(), SE_GROUP_ENABLED});
    owned.push_back(std::move(sid));
  }
  list = {items.data(), items.size()};
}

namespace {

FakeAppContainer::Fields OfType(AppContainerType type) {
  FakeAppContainer::Fields fields;
  fields.type = type;
  return fields;
}

}  // namespace

FakeAppContainer::FakeAppContainer(AppContainerType type) : FakeAppContainer(OfType(type)) {}

FakeAppContainer::FakeAppContainer(Fields fields)
    : type_(fields.type),
      package_(fields.package_sid.empty() ? std::vector<std::wstring>{}
                                          : std::vector<std::wstring>{fields.package_sid}),
      capabilities_(fields.capabilities),
      impersonation_capabilities_(fields.impersonation_capabilities) {
  security_.AppContainerSid = package_.items.empty() ? nullptr : package_.items[0].Sid;
  security_.Capabilities = const_cast<SID_AND_ATTRIBUTES*>(capabilities_.items.data());
  security_.CapabilityCount = static_cast<DWORD>(capabilities_.items.size());
}

FakeAppContainer::~FakeAppContainer() = default;

FakeAppContainerProvider::FakeAppContainerProvider() { SetAppContainerProvider(this); }

FakeAppContainerProvider::~FakeAppContainerProvider() { SetAppContainerProvider(nullptr); }

std::shared_ptr<AppContainer> FakeAppContainerProvider::CreateProfile(std::wstring_view package,
                                                                      std::wstring_view display) {
  package_name = package;
  display_name = display;
  return profile;
}

std::shared_ptr<AppContainer> FakeAppContainerProvider::CreateLowbox(std::wstring_view sid_text) {
  lowbox_sid = sid_text;
  return lowbox;
}

}  // namespace sandbox::test
