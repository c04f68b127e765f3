// Process mitigations as one 64-bit set and their conversions: the creation
// attribute of a new child, the component filter, and switching them on in
// the running process or thread. The build and the system's supported-options
// mask are inputs, so every version gate can be exercised anywhere.
#ifndef SANDBOX_WIN_SRC_CONFIG_PROCESS_MITIGATIONS_H_
#define SANDBOX_WIN_SRC_CONFIG_PROCESS_MITIGATIONS_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

constexpr MitigationSet kForceRelocation = 0x8;
constexpr MitigationSet kForceRelocationStrict = 0x10;
constexpr MitigationSet kHeapCorruptionTerminate = 0x20;
constexpr MitigationSet kBottomUpRandomisation = 0x40;
constexpr MitigationSet kHighEntropyRandomisation = 0x80;
constexpr MitigationSet kStrictHandles = 0x100;
constexpr MitigationSet kSafeDllSearch = 0x200;
constexpr MitigationSet kHardenTokenLabel = 0x400;
constexpr MitigationSet kNoWin32kCalls = 0x800;
constexpr MitigationSet kNoExtensionPoints = 0x1000;
constexpr MitigationSet kNoDynamicCode = 0x2000;
constexpr MitigationSet kNoDynamicCodeThreadOptOut = 0x4000;
constexpr MitigationSet kThreadDynamicCodeOptOut = 0x8000;
constexpr MitigationSet kNoNonSystemFonts = 0x10000;
constexpr MitigationSet kMicrosoftSignedOnly = 0x20000;
constexpr MitigationSet kNoRemoteImages = 0x40000;
constexpr MitigationSet kNoLowLabelImages = 0x80000;
constexpr MitigationSet kPreferSystem32Images = 0x100000;
constexpr MitigationSet kRestrictBranchPrediction = 0x200000;
constexpr MitigationSet kShadowStackOff = 0x400000;
constexpr MitigationSet kKtmFilter = 0x800000;
constexpr MitigationSet kShadowStackDynamicApis = 0x1000000;
constexpr MitigationSet kShadowStackStrict = 0x2000000;
constexpr MitigationSet kNoFsctl = 0x4000000;
constexpr MitigationSet kRestrictCoreSharing = 0x8000000;
constexpr MitigationSet kModuleTamperingProtection = 0x10000000;

// Refused before startup (creation).
constexpr MitigationSet kNotValidBeforeStart = kStrictHandles | kSafeDllSearch;
// Everything that may be switched on after startup.
constexpr MitigationSet kValidAfterStart = 0x1F7F7B;
// Re-applied after startup whenever they were asked for at creation.
constexpr MitigationSet kAlwaysPostStart = kBottomUpRandomisation | kSafeDllSearch;

struct CreationPolicy {
  uint64_t p1 = 0;
  uint64_t p2 = 0;
  size_t size = 8;  // bytes of the attribute: 8, or 16 with the second word
};

// What the conversions depend on.
struct MitigationPlatform {
  uint32_t build = 0;
  uint64_t options_mask[2] = {0, 0};  // the system's supported creation options
};

CreationPolicy ToCreationPolicy(MitigationSet flags, const MitigationPlatform& platform);
// With this system's build and cached options mask.
CreationPolicy ToCreationPolicy(MitigationSet flags);
uint32_t ToComponentFilter(MitigationSet flags);
MitigationSet PostStartSubset(MitigationSet flags);
bool CanApplyBeforeStart(MitigationSet flags);
bool CanApplyAfterStart(MitigationSet flags);

// This system's build and its supported-options mask, which is queried once
// (a failed query is fatal). Tests replace the mask; the build follows
// ScopedWindowsBuildForTesting.
MitigationPlatform CurrentMitigationPlatform();
class ScopedMitigationOptionsMaskForTesting {
 public:
  ScopedMitigationOptionsMaskForTesting(uint64_t word1, uint64_t word2);
  ScopedMitigationOptionsMaskForTesting(const ScopedMitigationOptionsMaskForTesting&) = delete;
  ScopedMitigationOptionsMaskForTesting& operator=(const ScopedMitigationOptionsMaskForTesting&) =
      delete;
  ~ScopedMitigationOptionsMaskForTesting();

 private:
  bool previous_set_;
  uint64_t previous_[2];
};

// The calls that switch mitigations on in the running process. The system's
// form ends the process when a mitigation policy is refused.
class MitigationSystem {
 public:
  virtual ~MitigationSystem() = default;
  virtual bool SetDefaultDllDirectories(DWORD flags) = 0;
  virtual bool EnableHeapTerminationOnCorruption() = 0;
  // Hardens the label of this process's token; false when the token cannot be
  // opened or the label not written.
  virtual bool HardenProcessTokenLabel() = 0;
  // VALUE is the 4-byte policy structure.
  virtual void SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, DWORD value) = 0;
  virtual bool SetThreadDynamicCodeOptOut() = 0;
};
MitigationSystem& SystemMitigations();

// This process's current mitigations: set at startup, then OR-ed with every
// mitigation a post-start application switches on.
MitigationSet GetProcessMitigations();
void SetProcessMitigations(MitigationSet flags);

bool ApplyToCurrentProcess(MitigationSet current, MitigationSet flags, MitigationSystem& system,
                           uint32_t build);
bool ApplyToCurrentProcess(MitigationSet current, MitigationSet flags);
bool ApplyToCurrentThread(MitigationSet flags, MitigationSystem& system, uint32_t build);
bool ApplyToCurrentThread(MitigationSet flags);

// ORs no-read-up and no-execute-up into the first mandatory-label ACE of a
// system ACL; false when there is none.
bool HardenLabelAce(ACL* sacl);
// Windows error code, 0 on success.
DWORD HardenTokenLabelPolicy(HANDLE token);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_PROCESS_MITIGATIONS_H_
