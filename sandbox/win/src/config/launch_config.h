// The launch configuration and the per-launch policy as the main library sees
// them. It calls them through their tables of virtual operations, so the slot
// order is fixed and no virtual destructor is declared (another compiler's
// ABI gives it one slot, ours two); slot 0 has the deleting destructor's
// shape instead.
#ifndef SANDBOX_WIN_SRC_CONFIG_LAUNCH_CONFIG_H_
#define SANDBOX_WIN_SRC_CONFIG_LAUNCH_CONFIG_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

class AppContainer;

class LaunchConfig {
 public:
  // Deletes the object when bit 0 of FLAGS is set; returns this.
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;                     // slot 0
  virtual bool IsConfigured() = 0;                                                    // slot 1
  virtual SandboxResult SetTokenLevels(TokenLevel initial, TokenLevel lockdown) = 0;  // slot 2
  virtual TokenLevel GetInitialTokenLevel() = 0;                                      // slot 3
  virtual TokenLevel GetLockdownTokenLevel() = 0;                                     // slot 4
  virtual SandboxResult SetJobLevel(JobLevel level, uint32_t ui_exceptions) = 0;      // slot 5
  virtual JobLevel GetJobLevel() = 0;                                                 // slot 6
  virtual void SetJobMemoryCap(uint64_t bytes) = 0;                                   // slot 7
  virtual SandboxResult AddFileRule(FileAccess access, const wchar_t* pattern) = 0;   // slot 8
  virtual SandboxResult AllowImageLoad(const wchar_t* path) = 0;                      // slot 9
  virtual SandboxResult SetGdiInitFaking() = 0;                                       // slot 10
  virtual void AddModuleToUnload(const wchar_t* module_name) = 0;                     // slot 11
  virtual SandboxResult SetIntegrityLevel(IntegrityLevel level) = 0;                  // slot 12
  virtual IntegrityLevel GetIntegrityLevel() = 0;                                     // slot 13
  virtual void SetPostStartIntegrityLevel(IntegrityLevel level) = 0;                  // slot 14
  virtual SandboxResult SetLowboxSid(const wchar_t* sid) = 0;                         // slot 15
  virtual SandboxResult SetMitigations(MitigationSet flags) = 0;                      // slot 16
  virtual MitigationSet GetMitigations() = 0;                                         // slot 17
  virtual SandboxResult SetPostStartMitigations(MitigationSet flags) = 0;             // slot 18
  virtual MitigationSet GetPostStartMitigations() = 0;                                // slot 19
  virtual void AddRandomRestrictingSid() = 0;                                         // slot 20
  virtual void LockDownDefaultDacl() = 0;                                             // slot 21
  virtual SandboxResult UseAppContainerProfile(const wchar_t* package_name) = 0;      // slot 22
  virtual AppContainer* GetAppContainerObject() = 0;                                  // slot 23
  virtual void AddHandleToClose(CloseKind kind) = 0;                                  // slot 24
  virtual void SetDisconnectCsrss() = 0;                                              // slot 25
  virtual void SetDesktopChoice(DesktopChoice desktop) = 0;                           // slot 26
  virtual void SetEnvironmentFiltering(bool filter) = 0;                              // slot 27
  virtual bool IsEnvironmentFiltered() = 0;                                           // slot 28
  virtual void SetZeroAppShim() = 0;                                                  // slot 29
  virtual void SetDaclAttributeCondition(const wchar_t* attribute_name) = 0;          // slot 30

 protected:
  ~LaunchConfig() = default;
};

class LaunchPolicy {
 public:
  // Deletes the object when bit 0 of FLAGS is set; returns this.
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0;      // slot 0
  virtual LaunchConfig* Config() = 0;                                  // slot 1
  virtual SandboxResult SetStdout(HANDLE handle) = 0;                  // slot 2
  virtual SandboxResult SetStderr(HANDLE handle) = 0;                  // slot 3
  virtual void ShareHandle(HANDLE handle) = 0;                         // slot 4
  virtual void AddDelegateData(const uint8_t* data, size_t size) = 0;  // slot 5

 protected:
  ~LaunchPolicy() = default;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_LAUNCH_CONFIG_H_
