// The extended startup information of one child: desktop, environment,
// standard handles and the attribute list (mitigations, component filter,
// child-process policy, inherited handles, job, app container).
#ifndef SANDBOX_WIN_SRC_BROKER_STARTUP_INFORMATION_H_
#define SANDBOX_WIN_SRC_BROKER_STARTUP_INFORMATION_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/config/process_mitigations.h"

namespace sandbox {

class SandboxPolicyBase;

// The values the attribute list points at; they stay put once built.
class StartupInformation {
 public:
  StartupInformation();
  StartupInformation(const StartupInformation&) = delete;
  StartupInformation& operator=(const StartupInformation&) = delete;
  ~StartupInformation();

  // DESKTOP is the full desktop name, empty for the user's desktop. The
  // Windows error of a failed step goes to *LAST_ERROR.
  SandboxResult Build(SandboxPolicyBase& policy, const std::wstring& desktop, HANDLE job,
                      uint32_t build, DWORD* last_error);

  STARTUPINFOEXW* startup_info() { return &startup_; }
  bool has_attribute_list() const { return startup_.lpAttributeList != nullptr; }
  bool inherit_handles() const { return !inherited_handles_.empty(); }
  // Null: the broker's own environment.
  const wchar_t* environment() const { return environment_ ? environment_->c_str() : nullptr; }
  const std::vector<HANDLE>& inherited_handles() const { return inherited_handles_; }

 private:
  STARTUPINFOEXW startup_ = {};
  std::wstring desktop_;
  std::optional<std::wstring> environment_;
  CreationPolicy mitigations_;
  DWORD component_filter_ = 0;
  DWORD child_process_policy_ = 0;
  std::vector<HANDLE> inherited_handles_;
  HANDLE job_ = nullptr;
  SECURITY_CAPABILITIES security_capabilities_ = {};
  bool has_security_capabilities_ = false;
  DWORD all_application_packages_policy_ = 0;
  std::unique_ptr<uint8_t[]> attribute_buffer_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_STARTUP_INFORMATION_H_
