// One launch: a tag, the configuration it uses, the standard handles, the
// handles to share and the delegate data. The broker's launch steps and the
// job tracker take it from here.
#ifndef SANDBOX_WIN_SRC_CONFIG_SANDBOX_POLICY_BASE_H_
#define SANDBOX_WIN_SRC_CONFIG_SANDBOX_POLICY_BASE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/config/config_base.h"
#include "sandbox/win/src/config/launch_config.h"

namespace sandbox {

class SandboxPolicyBase final : public LaunchPolicy {
 public:
  // SHARED_CONFIG, when given, outlives the policy and takes precedence.
  SandboxPolicyBase(std::string_view tag, ConfigBase* shared_config);
  SandboxPolicyBase(const SandboxPolicyBase&) = delete;
  SandboxPolicyBase& operator=(const SandboxPolicyBase&) = delete;
  ~SandboxPolicyBase();

  // LaunchPolicy:
  void* ScalarDeletingDestructor(unsigned int flags) override;
  LaunchConfig* Config() override;
  SandboxResult SetStdout(HANDLE handle) override;
  SandboxResult SetStderr(HANDLE handle) override;
  void ShareHandle(HANDLE handle) override;
  void AddDelegateData(const uint8_t* data, size_t size) override;

  // The configuration in use (created with the defaults on first use).
  ConfigBase* config();
  // Broker side.
  SandboxResult FreezeConfig() { return config()->Freeze(); }
  RuleVerdict EvaluateRules(IpcTag tag, const ParamList* params) {
    return config()->EvaluateRules(tag, params);
  }
  bool IsServiceUsed(IpcTag tag) { return config()->IsServiceUsed(tag); }
  // The child's dispatcher tree, made when the policy is applied to it.
  void SetDispatcher(std::unique_ptr<Dispatcher> dispatcher) {
    dispatcher_ = std::move(dispatcher);
  }
  Dispatcher* dispatcher() const { return dispatcher_.get(); }

  const std::string& tag() const { return tag_; }
  HANDLE stdout_handle() const { return stdout_handle_; }
  HANDLE stderr_handle() const { return stderr_handle_; }
  const std::vector<HANDLE>& handles_to_share() const { return handles_to_share_; }
  const std::optional<std::vector<uint8_t>>& delegate_data() const { return delegate_data_; }

 private:
  const std::string tag_;
  ConfigBase* const shared_config_;
  std::unique_ptr<ConfigBase> own_config_;
  HANDLE stdout_handle_ = INVALID_HANDLE_VALUE;  // borrowed
  HANDLE stderr_handle_ = INVALID_HANDLE_VALUE;  // borrowed
  std::vector<HANDLE> handles_to_share_;         // borrowed
  std::optional<std::vector<uint8_t>> delegate_data_;
  // After the configuration, so that it goes first.
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The broker's configurations by tag; policies with the same non-empty tag
// share one. Lives as long as the broker.
class ConfigCache {
 public:
  ConfigCache() = default;
  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

  std::unique_ptr<SandboxPolicyBase> NewPolicy(std::string_view tag);

 private:
  std::map<std::string, std::unique_ptr<ConfigBase>, std::less<>> configs_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_SANDBOX_POLICY_BASE_H_
