/*
 * Gives up a sandboxed child's starting rights in a fixed order and ends the process if a step
 * fails. LowerPrivileges copies the variables the broker wrote into a LoweringConfig and hands it,
 * with g_target_state and the real Windows calls, to LowerPrivilegesWith. That function knows the
 * system only through LoweringSystem, so its order can be checked without changing a real process.
 * Init has to run before GetDelegateData, which CHECKs for it. The process state is held in
 * g_target_state, and TargetServicesImpl only refers to it.
 */
#include "sandbox/win/src/target/target_services_impl.h"

#include <sddl.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/config/process_mitigations.h"
#include "sandbox/win/src/target/foreign_process_handles.h"
#include "sandbox/win/src/target/handle_closer.h"
#include "sandbox/win/src/target/target_shared_block.h"

namespace sandbox {
namespace {

constexpr DWORD kLocaleNameBufferSize = 85;

class WindowsLoweringSystem final : public LoweringSystem {
 public:
  bool SetProcessIntegrityLevel(uint32_t level) override {
    // A level with no SID text fails here, before the token is opened; a configured level of 99
    // ends the child with 7006.
    const wchar_t* sid_text = GetIntegrityLevelSid(static_cast<IntegrityLevel>(level));
    if (!sid_text) return false;
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_DEFAULT, &raw_token)) {
      PLOG(ERROR) << "OpenProcessToken";
      return false;
    }
    base::win::ScopedHandle token(raw_token);
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(sid_text, &sid)) {
      PLOG(ERROR) << "ConvertStringSidToSidW";
      return false;
    }
    TOKEN_MANDATORY_LABEL label = {};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = sid;
    const BOOL set = ::SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                                           sizeof(label) + ::GetLengthSid(sid));
    // Read before LocalFree, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    ::LocalFree(sid);
    if (!set) PLOG_WITH(ERROR, error) << "SetTokenInformation";
    return set;
  }

  bool RevertToSelf() override {
    if (::RevertToSelf()) return true;
    PLOG(ERROR) << "RevertToSelf";
    return false;
  }

  bool FlushCachedRegistryHandles() override {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS}) {
      HKEY key = nullptr;
      // A root that cannot be opened is passed over, while a failed close counts as failure.
      if (::RegOpenKeyExW(root, nullptr, 0, MAXIMUM_ALLOWED, &key) != ERROR_SUCCESS) continue;
      const LONG closed = ::RegCloseKey(key);
      if (closed != ERROR_SUCCESS) {
        PLOG_WITH(ERROR, static_cast<DWORD>(closed)) << "RegCloseKey";
        return false;
      }
    }
    return true;
  }

  bool DisablePredefinedRegistryCache() override {
    const LONG result = ::RegDisablePredefinedCache();
    if (result == 0) return true;
    PLOG_WITH(ERROR, static_cast<DWORD>(result)) << "RegDisablePredefinedCache";
    return false;
  }

  bool WarmUpLocaleData() override {
    ::GetUserDefaultLangID();
    ::GetUserDefaultLCID();
    wchar_t name[kLocaleNameBufferSize];
    if (::GetUserDefaultLocaleName(name, kLocaleNameBufferSize) != 0) return true;
    PLOG(ERROR) << "GetUserDefaultLocaleName";
    return false;
  }

  bool CloseHandles(const HandleCloserSettings& settings, bool* ports_closed) override {
    HandleCloser closer(settings);
    if (closer.Run(ports_closed)) return true;
    PLOG(ERROR) << "Closing handles";
    return false;
  }

  bool ApplyMitigations(MitigationSet current, MitigationSet flags) override {
    // The check comes first, so a set with a flag that cannot be applied after start is refused
    // whole and nothing of it is applied.
    return CanApplyAfterStart(flags) && ApplyToCurrentProcess(current, flags);
  }

  bool HoldsNoForeignProcessHandles() override {
    // No value means the listing failed and an empty vector means nothing was found; only the
    // latter lets the child go on.
    const std::optional<std::vector<uint32_t>> foreign = FindForeignProcessHandles();
    if (!foreign) {
      PLOG(ERROR) << "Listing the process's handles";
      return false;
    }
    for (uint32_t value : *foreign) {
      LOG(ERROR) << "Handle 0x" << std::hex << value
                 << " to another process or its thread is open in the sandboxed child";
    }
    return foreign->empty();
  }

  void Terminate(DWORD code) override {
    ::TerminateProcess(::GetCurrentProcess(), code);
    // Never go on with more rights than configured.
    __builtin_trap();
  }
};

}  // namespace

LoweringConfig LoweringConfigFromVariables() {
  LoweringConfig config;
  config.delayed_integrity_level = g_delayed_integrity_level;
  config.delayed_mitigations = g_delayed_mitigations;
  config.starting_mitigations = g_starting_mitigations;
  config.handle_closer = g_handle_closer_settings;
  return config;
}

LoweringSystem& SystemLoweringCalls() {
  static WindowsLoweringSystem system;
  return system;
}

void LowerPrivilegesWith(const LoweringConfig& config, TargetState& state, LoweringSystem& system) {
  // The process token is changed first, while the thread may still be impersonating. IL_DEFAULT
  // means no delayed level was asked for.
  if (config.delayed_integrity_level != IL_DEFAULT &&
      !system.SetProcessIntegrityLevel(config.delayed_integrity_level)) {
    return system.Terminate(kExitIntegrityLevelFailed);
  }
  // Advanced before the call, so a child that fails in any step from here to the mitigations stops
  // in kRevertedToSelf.
  state.process_state.Advance(ProcessStateValue::kRevertedToSelf);
  if (!system.RevertToSelf()) return system.Terminate(kExitRevertToSelfFailed);
  if (!system.FlushCachedRegistryHandles()) return system.Terminate(kExitRegistryFlushFailed);
  if (!system.DisablePredefinedRegistryCache()) return system.Terminate(kExitPredefinedCacheFailed);
  if (!system.WarmUpLocaleData()) return system.Terminate(kExitLocaleWarmUpFailed);
  // Runs before the handle closer, so a foreign handle ends the child even if the closer would
  // have closed it.
  if (!system.HoldsNoForeignProcessHandles()) return system.Terminate(kExitForeignProcessHandle);
  if (config.handle_closer.enabled) {
    bool ports_closed = false;
    if (!system.CloseHandles(config.handle_closer, &ports_closed))
      return system.Terminate(kExitHandleCloserFailed);
    // Written only after the closer succeeded; with the closer disabled the flag keeps its earlier
    // value.
    state.csrss_connected.store(!ports_closed, std::memory_order_release);
  }
  if (config.delayed_mitigations &&
      !system.ApplyMitigations(config.starting_mitigations, config.delayed_mitigations)) {
    return system.Terminate(kExitMitigationsFailed);
  }
  state.process_state.Advance(ProcessStateValue::kLowered);
}

TargetServicesImpl* TargetServicesImpl::GetInstance() {
  static TargetServicesImpl instance;
  return &instance;
}

TargetServicesImpl::TargetServicesImpl() : process_state_(g_target_state.process_state) {}

SandboxResult TargetServicesImpl::Init() {
  process_state_.Advance(ProcessStateValue::kInitCalled);
  return kOk;
}

const DelegateData* TargetServicesImpl::GetDelegateData() {
  CHECK(process_state_.InitCalled());
  if (g_shared_delegate_data_size == 0) return nullptr;
  const SharedBlockView block = GetSharedBlock();
  if (!block.base) return nullptr;
  // The block holds the IPC area, then the policy, then the delegate data: with sizes 4096 and
  // 1024 the data starts at offset 5120.
  delegate_data_.data = block.base + g_shared_ipc_size + g_shared_policy_size;
  delegate_data_.size = static_cast<size_t>(g_shared_delegate_data_size);
  // Points at a member of the single instance, so the caller must not free it, and a later call
  // fills the same object again.
  return &delegate_data_;
}

void TargetServicesImpl::LowerPrivileges() {
  LowerPrivilegesWith(LoweringConfigFromVariables(), g_target_state, SystemLoweringCalls());
}

ProcessStateValue TargetServicesImpl::State() { return process_state_.value(); }

}  // namespace sandbox

// Has C linkage, so that GetProcAddress finds it under its plain name.
bool IsSandboxedProcess() { return sandbox::IsSandboxedProcess(); }
