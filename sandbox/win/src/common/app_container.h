// The app container a configuration may hold: a package identity with
// capabilities, either a registered profile or an unregistered lowbox SID.
// The main library reaches it through the configuration, so its slot order
// is fixed. Creating one is the business of the app-container provider.
#ifndef SANDBOX_WIN_SRC_COMMON_APP_CONTAINER_H_
#define SANDBOX_WIN_SRC_COMMON_APP_CONTAINER_H_

#include <windows.h>

#include <accctrl.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace sandbox {

enum class AppContainerType : uint32_t {
  kProfile = 1,  // profile created
  kDerived = 2,  // profile already existing
  kLowbox = 3,
};

enum class WellKnownCapability : uint32_t {
  kInternetClient = 0,
  kInternetClientServer,
  kPrivateNetworkClientServer,
  kPicturesLibrary,
  kVideosLibrary,
  kMusicLibrary,
  kDocumentsLibrary,
  kEnterpriseAuthentication,
  kSharedUserCertificates,
};

// SIDs with their attributes, owned by the app container.
struct CapabilityList {
  const SID_AND_ATTRIBUTES* items;
  size_t count;
};

// Crosses into the main library: no virtual destructor. The object is shared
// by the configuration and its diagnostics and goes with the last of them.
class AppContainer {
 public:
  virtual bool AccessCheck(const wchar_t* object_name, SE_OBJECT_TYPE object_type,
                           ACCESS_MASK desired_access, ACCESS_MASK* granted_access,
                           BOOL* access_status) = 0;                            // slot 0
  virtual bool AddCapability(WellKnownCapability capability) = 0;               // slot 1
  virtual bool AddCapabilityByName(const wchar_t* name) = 0;                    // slot 2
  virtual bool AddCapabilitySddl(const wchar_t* sid) = 0;                       // slot 3
  virtual bool AddImpersonationCapability(WellKnownCapability capability) = 0;  // slot 4
  virtual bool AddImpersonationCapabilityByName(const wchar_t* name) = 0;       // slot 5
  virtual bool AddImpersonationCapabilitySddl(const wchar_t* sid) = 0;          // slot 6
  virtual void SetEnableLowPrivilegeAppContainer(bool enable) = 0;              // slot 7
  virtual bool GetEnableLowPrivilegeAppContainer() = 0;                         // slot 8
  virtual AppContainerType GetAppContainerType() = 0;                           // slot 9
  virtual const CapabilityList* GetCapabilities() = 0;                          // slot 10
  virtual const CapabilityList* GetImpersonationCapabilities() = 0;             // slot 11
  virtual const SECURITY_CAPABILITIES* GetSecurityCapabilities() = 0;           // slot 12

 protected:
  ~AppContainer() = default;
};

// Makes app containers; installed by the code that owns them (and by tests).
class AppContainerProvider {
 public:
  virtual ~AppContainerProvider() = default;
  // Null when the profile cannot be registered or opened.
  virtual std::shared_ptr<AppContainer> CreateProfile(std::wstring_view package_name,
                                                      std::wstring_view display_name) = 0;
  // SID_TEXT has already been checked to be a SID; null on failure.
  virtual std::shared_ptr<AppContainer> CreateLowbox(std::wstring_view sid_text) = 0;
};

// Null until a provider is installed; then configurations use it.
AppContainerProvider* GetAppContainerProvider();
void SetAppContainerProvider(AppContainerProvider* provider);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_APP_CONTAINER_H_
