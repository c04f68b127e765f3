// A snapshot of one running child's policy, rendered once as JSON for the
// main library. The snapshot is a copy and never refers to the live policy.
#ifndef SANDBOX_WIN_SRC_CONFIG_POLICY_DIAGNOSTIC_H_
#define SANDBOX_WIN_SRC_CONFIG_POLICY_DIAGNOSTIC_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/common/app_container.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/config/process_mitigations.h"

namespace sandbox {

class SandboxPolicyBase;

// Crosses into the main library: fixed slots, no virtual destructor.
class SandboxPolicyDiagnostic {
 public:
  virtual const wchar_t* JsonString() = 0;                         // slot 0
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;  // slot 1

 protected:
  ~SandboxPolicyDiagnostic() = default;
};

// The copied state that the JSON document describes.
struct PolicySnapshot {
  uint32_t process_id = 0;
  std::string tag;
  TokenLevel lockdown_level = USER_LOCKDOWN;
  JobLevel job_level = JobLevel::kLockdown;
  IntegrityLevel desired_integrity_level = IL_DEFAULT;
  MitigationSet desired_mitigations = 0;
  CreationPolicy platform_mitigations;
  uint32_t component_filters = 0;
  bool has_app_container = false;
  AppContainerType app_container_type = AppContainerType::kProfile;
  std::wstring app_container_sid;
  std::vector<std::wstring> capabilities;
  std::vector<std::wstring> initial_capabilities;
  // The compiled rules, entries rebased to offsets; null without rules.
  std::unique_ptr<PolicyBlock> rules;
  bool is_csrss_connected = true;
  bool zero_app_shim = false;
  bool handle_closer_enabled = false;
  std::array<bool, kCloseKindCount> close_kinds = {};
};

PolicySnapshot TakePolicySnapshot(SandboxPolicyBase& policy, uint32_t process_id);

// Rules of one service's list as diagnostics texts, one per rule.
std::vector<std::string> RenderRules(const OpcodeList& list);
// The JSON document (UTF-8) of a snapshot.
std::string RenderPolicyJson(const PolicySnapshot& snapshot);

class PolicyDiagnostic final : public SandboxPolicyDiagnostic {
 public:
  explicit PolicyDiagnostic(PolicySnapshot snapshot);
  PolicyDiagnostic(const PolicyDiagnostic&) = delete;
  PolicyDiagnostic& operator=(const PolicyDiagnostic&) = delete;
  ~PolicyDiagnostic();

  const wchar_t* JsonString() override;
  void* ScalarDeletingDestructor(unsigned int flags) override;

 private:
  PolicySnapshot snapshot_;
  std::optional<std::wstring> json_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_POLICY_DIAGNOSTIC_H_
