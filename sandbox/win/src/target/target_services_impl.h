// The target services of a sandboxed child: one instance per process, which
// owns and advances the process state the interceptors read.
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_SERVICES_IMPL_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_SERVICES_IMPL_H_

#include <windows.h>

#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/target/process_state.h"
#include "sandbox/win/src/target/target_services.h"

namespace sandbox {

// How a child that cannot lower itself as configured ends.
enum TargetExitCode : DWORD {
  kExitIntegrityLevelFailed = 7006,
  kExitRevertToSelfFailed = 7007,
  kExitRegistryFlushFailed = 7008,
  kExitPredefinedCacheFailed = 7009,
  kExitHandleCloserFailed = 7010,
  kExitMitigationsFailed = 7011,
  kExitLocaleWarmUpFailed = 7013,
  // A handle to another process, or to a thread of one, is still open.
  kExitForeignProcessHandle = 7015,
};

// What the broker asked this child to do when it lowers itself.
struct LoweringConfig {
  uint32_t delayed_integrity_level = IL_DEFAULT;
  MitigationSet delayed_mitigations = 0;
  MitigationSet starting_mitigations = 0;
  HandleCloserSettings handle_closer = {};
};
// From the variables the broker wrote.
LoweringConfig LoweringConfigFromVariables();

// The calls of the lowering sequence; tests replace them.
class LoweringSystem {
 public:
  virtual ~LoweringSystem() = default;
  // On the process token, which outlives the impersonation that RevertToSelf ends.
  virtual bool SetProcessIntegrityLevel(uint32_t level) = 0;
  virtual bool RevertToSelf() = 0;
  // Drops the process's cached handles of the predefined registry roots.
  virtual bool FlushCachedRegistryHandles() = 0;
  virtual bool DisablePredefinedRegistryCache() = 0;
  // Loads the locale data while the files behind it can still be opened.
  virtual bool WarmUpLocaleData() = 0;
  virtual bool CloseHandles(const HandleCloserSettings& settings, bool* ports_closed) = 0;
  virtual bool ApplyMitigations(MitigationSet current, MitigationSet flags) = 0;
  // True when no handle to another process or its threads is open here.
  virtual bool HoldsNoForeignProcessHandles() = 0;
  // Ends the process with CODE; returns only in tests.
  virtual void Terminate(DWORD code) = 0;
};
LoweringSystem& SystemLoweringCalls();

// Every failure ends the process through SYSTEM.Terminate.
void LowerPrivilegesWith(const LoweringConfig& config, TargetState& state, LoweringSystem& system);

class TargetServicesImpl final : public TargetServices {
 public:
  static TargetServicesImpl* GetInstance();

  TargetServicesImpl(const TargetServicesImpl&) = delete;
  TargetServicesImpl& operator=(const TargetServicesImpl&) = delete;

  // TargetServices:
  SandboxResult Init() override;
  const DelegateData* GetDelegateData() override;
  void LowerPrivileges() override;
  ProcessStateValue State() override;

 private:
  TargetServicesImpl();

  ProcessState& process_state_;
  DelegateData delegate_data_ = {};
};

}  // namespace sandbox

// True in a child the broker set up. Exported for the main library.
extern "C" __declspec(dllexport) bool IsSandboxedProcess();

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_SERVICES_IMPL_H_
