// One launch configuration, shared by every policy that carries its tag.
// Mutable until frozen at the first launch, read-only afterwards.
#ifndef SANDBOX_WIN_SRC_CONFIG_CONFIG_BASE_H_
#define SANDBOX_WIN_SRC_CONFIG_CONFIG_BASE_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/app_container.h"
#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/common/policy_engine.h"
#include "sandbox/win/src/config/launch_config.h"

namespace sandbox {

// The outcome of the broker's rule check for one request.
struct RuleVerdict {
  // EvaluateRules returns an empty initializer on each path without a match, so this default is
  // what makes denial the fallback.
  Verdict action = kDeny;
  // For a rule from AllowImageLoad this is the numeric value of the section handle.
  uint64_t constant = 0;  // for kReturnConst
};

// Owns the policy block, the section handles and its share of the app container. Being final, it
// lets ScalarDeletingDestructor delete the exact type.
class ConfigBase final : public LaunchConfig {
 public:
  ConfigBase();
  ConfigBase(const ConfigBase&) = delete;
  ConfigBase& operator=(const ConfigBase&) = delete;
  ~ConfigBase();

  // LaunchConfig:
  void* ScalarDeletingDestructor(unsigned int flags) override;
  // From here to SetDaclAttributeCondition the declarations follow slots 1 to 30 of the
  // LaunchConfig table, which the slot test calls by number. The base class fixes those positions;
  // a change there must be mirrored in the test.
  bool IsConfigured() override;
  SandboxResult SetTokenLevels(TokenLevel initial, TokenLevel lockdown) override;
  TokenLevel GetInitialTokenLevel() override;
  TokenLevel GetLockdownTokenLevel() override;
  SandboxResult SetJobLevel(JobLevel level, uint32_t ui_exceptions) override;
  JobLevel GetJobLevel() override;
  void SetJobMemoryCap(uint64_t bytes) override;
  SandboxResult AddFileRule(FileAccess access, const wchar_t* pattern) override;
  SandboxResult AllowImageLoad(const wchar_t* path) override;
  SandboxResult SetGdiInitFaking() override;
  void AddModuleToUnload(const wchar_t* module_name) override;
  SandboxResult SetIntegrityLevel(IntegrityLevel level) override;
  IntegrityLevel GetIntegrityLevel() override;
  void SetPostStartIntegrityLevel(IntegrityLevel level) override;
  SandboxResult SetLowboxSid(const wchar_t* sid) override;
  SandboxResult SetMitigations(MitigationSet flags) override;
  MitigationSet GetMitigations() override;
  SandboxResult SetPostStartMitigations(MitigationSet flags) override;
  MitigationSet GetPostStartMitigations() override;
  void AddRandomRestrictingSid() override;
  void LockDownDefaultDacl() override;
  SandboxResult UseAppContainerProfile(const wchar_t* package_name) override;
  // A borrowed pointer, null until a container is set. Use app_container() to share ownership.
  AppContainer* GetAppContainerObject() override;
  void AddHandleToClose(CloseKind kind) override;
  void SetDisconnectCsrss() override;
  void SetDesktopChoice(DesktopChoice desktop) override;
  void SetEnvironmentFiltering(bool filter) override;
  bool IsEnvironmentFiltered() override;
  void SetZeroAppShim() override;
  void SetDaclAttributeCondition(const wchar_t* attribute_name) override;

  // Broker side. Compiles the rules (kFreezeFailed when they do not fit) and
  // marks the configuration configured.
  SandboxResult Freeze();
  RuleVerdict EvaluateRules(IpcTag tag, const ParamList* params) const;
  // Whether the child needs the interception of TAG.
  bool IsServiceUsed(IpcTag tag) const;

  // Null until a first rule reaches the compiler, and still null after a freeze without rules.
  const PolicyBlock* policy() const { return policy_.get(); }
  IntegrityLevel delayed_integrity_level() const { return delayed_integrity_level_; }
  uint64_t job_memory_limit() const { return job_memory_limit_; }
  uint32_t ui_exceptions() const { return ui_exceptions_; }
  bool add_restricting_random_sid() const { return add_restricting_random_sid_; }
  bool lockdown_default_dacl() const { return lockdown_default_dacl_; }
  bool is_csrss_connected() const { return is_csrss_connected_; }
  DesktopChoice desktop() const { return desktop_; }
  bool zero_app_shim() const { return zero_app_shim_; }
  bool handle_closer_enabled() const { return handle_closer_enabled_; }
  const std::array<bool, kCloseKindCount>& close_kinds() const { return close_kinds_; }
  const std::vector<std::wstring>& dlls_to_unload() const { return dlls_to_unload_; }
  // The handles remain owned by the configuration; callers must not close them, because rules hand
  // out their values.
  const std::vector<base::win::ScopedHandle>& dll_sections() const { return dll_sections_; }
  const std::optional<std::wstring>& dacl_attribute_condition() const {
    return dacl_attribute_condition_;
  }
  // Returns a shared owner, so the container can outlive this configuration.
  std::shared_ptr<AppContainer> app_container() const { return app_container_; }

 private:
  // Null after the freeze: rules can no longer be added.
  RuleCompiler* Compiler();
  // False for an empty list, after the freeze, or when the compiler refuses a rule.
  bool AddRules(std::vector<std::pair<IpcTag, RuleBuilder>> rules);

  // Set only by a successful Freeze; it makes Compiler() return null and AllowImageLoad refuse.
  bool configured_ = false;
  // The two defaults are equal, which satisfies the rule that the initial level is not below the
  // lockdown level.
  TokenLevel lockdown_level_ = USER_LOCKDOWN;
  TokenLevel initial_level_ = USER_LOCKDOWN;
  JobLevel job_level_ = JobLevel::kLockdown;
  // Still IL_DEFAULT means that no level was chosen, which UseAppContainerProfile requires.
  IntegrityLevel integrity_level_ = IL_DEFAULT;
  IntegrityLevel delayed_integrity_level_ = IL_DEFAULT;
  MitigationSet mitigations_ = 0;
  MitigationSet delayed_mitigations_ = 0;
  bool add_restricting_random_sid_ = false;
  bool lockdown_default_dacl_ = false;
  // Cleared by SetDisconnectCsrss, which also marks the matching entry in close_kinds_; no setter
  // turns it back on.
  bool is_csrss_connected_ = true;
  uint64_t job_memory_limit_ = 0;
  uint32_t ui_exceptions_ = 0;
  DesktopChoice desktop_ = DesktopChoice::kUserDesktop;
  bool filter_environment_ = false;
  bool zero_app_shim_ = false;
  // True exactly when some entry of close_kinds_ is true, since both setters that mark an entry
  // also set this flag.
  bool handle_closer_enabled_ = false;
  // Indexed by the numeric value of CloseKind.
  std::array<bool, kCloseKindCount> close_kinds_ = {};
  // Declared before compiler_ so that it is destroyed after it: the compiler was built with a raw
  // pointer to this block.
  std::unique_ptr<PolicyBlock> policy_;
  std::unique_ptr<RuleCompiler> compiler_;
  std::vector<std::wstring> dlls_to_unload_;
  std::shared_ptr<AppContainer> app_container_;
  // Must live as long as the rules that carry these handle values. Growth of the vector moves the
  // owners but leaves the values unchanged.
  std::vector<base::win::ScopedHandle> dll_sections_;
  std::optional<std::wstring> dacl_attribute_condition_;
};

// The rules that AddFileRule makes, per tag in insertion order; empty when
// the pattern is refused. Exposed for the rule tables of the tests.
std::vector<std::pair<IpcTag, RuleBuilder>> MakeFileRules(FileAccess access,
                                                          std::wstring_view pattern);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_CONFIG_BASE_H_
