/*
 * Gathers the settings of one child launch and hands out the configuration it runs under.
 * ConfigCache::NewPolicy decides by tag whether a policy borrows a cached configuration or gets
 * none, in which case config() makes a private one on first use. Handles are checked as they come
 * in, but are not duplicated or closed here.
 */
#include "sandbox/win/src/config/sandbox_policy_base.h"

#include <span>

#include "base/logging.h"
#include "base/win/pseudo_handle.h"

namespace sandbox {

namespace {

bool IsUsableOutputHandle(HANDLE handle) {
  // Console handles report FILE_TYPE_CHAR and are refused; only files and pipes are accepted.
  if (!handle || base::win::IsPseudoHandle(handle)) return false;
  const DWORD type = ::GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

SandboxPolicyBase::SandboxPolicyBase(std::string_view tag, ConfigBase* shared_config)
    : tag_(tag), shared_config_(shared_config) {}

SandboxPolicyBase::~SandboxPolicyBase() = default;

void* SandboxPolicyBase::ScalarDeletingDestructor(unsigned int flags) {
  if (flags & 1) delete this;
  return this;
}

ConfigBase* SandboxPolicyBase::config() {
  if (shared_config_) return shared_config_;
  if (!own_config_) own_config_ = std::make_unique<ConfigBase>();
  return own_config_.get();
}

LaunchConfig* SandboxPolicyBase::Config() { return config(); }

SandboxResult SandboxPolicyBase::SetStdout(HANDLE handle) {
  if (!IsUsableOutputHandle(handle)) return kBadParams;
  stdout_handle_ = handle;
  return kOk;
}

SandboxResult SandboxPolicyBase::SetStderr(HANDLE handle) {
  if (!IsUsableOutputHandle(handle)) return kBadParams;
  stderr_handle_ = handle;
  return kOk;
}

void SandboxPolicyBase::ShareHandle(HANDLE handle) {
  CHECK(handle);
  CHECK(!base::win::IsPseudoHandle(handle));
  // This changes the caller's own handle, which stays inheritable afterwards.
  const BOOL result = ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  CHECK(result);
  handles_to_share_.push_back(handle);
}

void SandboxPolicyBase::AddDelegateData(const uint8_t* bytes, size_t size) {
  // A null pointer becomes an empty span whatever the size says, so the first check stops it; the
  // second stops a repeated call.
  const std::span<const uint8_t> data(bytes, bytes ? size : 0);
  CHECK(data.size() > 0u);
  CHECK(!delegate_data_);
  delegate_data_.emplace(data.begin(), data.end());
}

std::unique_ptr<SandboxPolicyBase> ConfigCache::NewPolicy(std::string_view tag) {
  if (tag.empty()) return std::make_unique<SandboxPolicyBase>(tag, nullptr);
  auto it = configs_.find(tag);
  if (it == configs_.end()) {
    it = configs_.emplace(std::string(tag), std::make_unique<ConfigBase>()).first;
  }
  // The map holds pointers, so this address stays good as more tags are added.
  return std::make_unique<SandboxPolicyBase>(tag, it->second.get());
}

}  // namespace sandbox
