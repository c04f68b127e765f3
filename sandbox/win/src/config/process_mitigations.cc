/*
 * Translates a mitigation set into the option words for a new child, and switches mitigations on
 * in the running process or thread. The creation path walks a table of bits gated by build, then
 * masks the result with the options the system supports. The run-time path calls a
 * MitigationSystem step by step and adds the steps that went through to a process-wide record. The
 * short overloads fill in the real build, mask and system, which the long ones take as arguments.
 */
#include "sandbox/win/src/config/process_mitigations.h"

#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/windows_version.h"

namespace sandbox {

namespace {

// PROCESS_CREATION_MITIGATION_POLICY(2) bit values.
constexpr uint64_t kP1ForceRelocateOn = 1ull << 8;
// Includes the plain value's bit 8, so ToCreationPolicy picks one of the two values instead of
// combining them.
constexpr uint64_t kP1ForceRelocateRequireRelocs = 3ull << 8;
constexpr uint64_t kP1DynamicCodeOn = 1ull << 36;
// Contains kP1DynamicCodeOn, so setting both dynamic-code flags yields this value wherever the
// build allows the opt-out.
constexpr uint64_t kP1DynamicCodeOnAllowOptOut = 3ull << 36;

struct CreationBit {
  MitigationSet flag;
  int word;  // 1 or 2
  uint64_t bits;
  uint32_t min_build;
  bool excludes_10586_step;
};

// kForceRelocation is handled apart: kForceRelocationStrict modifies it.
constexpr CreationBit kCreationBits[] = {
    {kHeapCorruptionTerminate, 1, 1ull << 12, 0, false},
    {kBottomUpRandomisation, 1, 1ull << 16, 0, false},
    {kHighEntropyRandomisation, 1, 1ull << 20, 0, false},
    {kStrictHandles, 1, 1ull << 24, 0, false},
    {kNoWin32kCalls, 1, 1ull << 28, 0, false},
    {kNoExtensionPoints, 1, 1ull << 32, 0, false},
    {kNoDynamicCode, 1, kP1DynamicCodeOn, 0, false},
    {kNoDynamicCodeThreadOptOut, 1, kP1DynamicCodeOnAllowOptOut, kBuild14393, true},
    {kNoNonSystemFonts, 1, 1ull << 48, 0, false},
    {kMicrosoftSignedOnly, 1, 1ull << 44, kBuild10586, false},
    {kNoRemoteImages, 1, 1ull << 52, kBuild10586, false},
    {kNoLowLabelImages, 1, 1ull << 56, kBuild10586, false},
    {kPreferSystem32Images, 1, 1ull << 60, kBuild14393, true},
    {kRestrictBranchPrediction, 2, 1ull << 16, kBuild16299, false},
    {kShadowStackOff, 2, 2ull << 28, kBuild19041, false},
    {kShadowStackDynamicApis, 2, 2ull << 48, kBuild19041, false},
    {kShadowStackStrict, 2, 3ull << 28, kBuild19041, false},
    {kNoFsctl, 2, 1ull << 56, kBuild19045, false},
    {kRestrictCoreSharing, 2, 1ull << 52, kBuild26100, false},
    {kModuleTamperingProtection, 2, 1ull << 12, kBuild16299, false},
};

bool g_mask_override_set = false;
uint64_t g_mask_override[2] = {0, 0};
MitigationSet g_process_mitigations = 0;

// The initialiser of a static runs the query on the first call only. The mask is static as well,
// which keeps the returned pointer valid.
const uint64_t* QueriedOptionsMask() {
  static uint64_t mask[2] = {0, 0};
  static const bool queried = [] {
    // Below build 15063 only the first word is requested. The second stays 0, and ToCreationPolicy
    // then masks out all second-word bits.
    const DWORD size = GetWindowsBuild() >= kBuild15063 ? 16 : 8;
    CHECK(::GetProcessMitigationPolicy(::GetCurrentProcess(), ProcessMitigationOptionsMask, mask,
                                       size));
    return true;
  }();
  (void)queried;
  return mask;
}

// ASLR, dynamic-code and image-load policy structure bits.
constexpr DWORD kAslrBottomUp = 1;
constexpr DWORD kAslrForceRelocate = 2;
constexpr DWORD kAslrHighEntropy = 4;
constexpr DWORD kAslrDisallowStripped = 8;
constexpr DWORD kImageNoRemote = 1;
constexpr DWORD kImageNoLowLabel = 2;
constexpr DWORD kImagePreferSystem32 = 4;

class WindowsMitigations final : public MitigationSystem {
 public:
  bool SetDefaultDllDirectories(DWORD flags) override {
    // The leading :: selects the Windows function; without it the member would call itself.
    if (::SetDefaultDllDirectories(flags)) return true;
    PLOG(ERROR) << "SetDefaultDllDirectories";
    return false;
  }

  bool EnableHeapTerminationOnCorruption() override {
    if (::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0)) return true;
    PLOG(ERROR) << "HeapSetInformation";
    return false;
  }

  bool HardenProcessTokenLabel() override {
    HANDLE raw = nullptr;
    // READ_CONTROL is needed to read the label and WRITE_OWNER to write it back.
    if (!::OpenProcessToken(::GetCurrentProcess(), READ_CONTROL | WRITE_OWNER, &raw)) {
      PLOG(ERROR) << "OpenProcessToken";
      return false;
    }
    base::win::ScopedHandle token(raw);
    return HardenTokenLabelPolicy(token.get()) == ERROR_SUCCESS;
  }

  void SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, DWORD value) override {
    PVOID lpBuffer = &value;
    SIZE_T dwLength = sizeof(value);
    CHECK(::SetProcessMitigationPolicy(policy, lpBuffer, dwLength))
        << "SetProcessMitigationPolicy failed with Policy: " << policy;
  }

  bool SetThreadDynamicCodeOptOut() override {
    DWORD value = 1;
    if (::SetThreadInformation(::GetCurrentThread(), ThreadDynamicCodePolicy, &value,
                               sizeof(value))) {
      return true;
    }
    PLOG(ERROR) << "SetThreadInformation";
    return false;
  }
};

}  // namespace

// Flags that the build or the mask doesn't support are dropped without a report.
// kRestrictBranchPrediction on build 16299 with full masks gives p2 = 0x10000 and size 16; with a
// zero second mask, p2 is 0 and the size stays 8.
CreationPolicy ToCreationPolicy(MitigationSet flags, const MitigationPlatform& platform) {
  CreationPolicy policy;
  // kForceRelocationStrict alone adds nothing, as it only changes which value kForceRelocation
  // gives.
  if (flags & kForceRelocation) {
    policy.p1 |=
        (flags & kForceRelocationStrict) ? kP1ForceRelocateRequireRelocs : kP1ForceRelocateOn;
  }
  for (const CreationBit& bit : kCreationBits) {
    if (!(flags & bit.flag) || platform.build < bit.min_build) continue;
    if (bit.excludes_10586_step && IsBuild10586Step(platform.build)) continue;
    (bit.word == 1 ? policy.p1 : policy.p2) |= bit.bits;
  }
  policy.p1 &= platform.options_mask[0];
  policy.p2 &= platform.options_mask[1];
  // This must follow the masking, so that a second word cleared by the mask leaves the attribute
  // at 8 bytes.
  if (policy.p2 != 0 && platform.build >= kBuild15063) policy.size = 16;
  return policy;
}

CreationPolicy ToCreationPolicy(MitigationSet flags) {
  return ToCreationPolicy(flags, CurrentMitigationPlatform());
}

uint32_t ToComponentFilter(MitigationSet flags) { return (flags & kKtmFilter) ? 1 : 0; }
MitigationSet PostStartSubset(MitigationSet flags) { return flags & kAlwaysPostStart; }
// Refuses only the listed flags, so an unnamed bit such as 0x4 passes here, while
// CanApplyAfterStart accepts nothing outside its list and turns 0x4 down.
bool CanApplyBeforeStart(MitigationSet flags) { return (flags & kNotValidBeforeStart) == 0; }
bool CanApplyAfterStart(MitigationSet flags) { return (flags & ~kValidAfterStart) == 0; }

MitigationPlatform CurrentMitigationPlatform() {
  MitigationPlatform platform;
  platform.build = GetWindowsBuild();
  const uint64_t* mask = g_mask_override_set ? g_mask_override : QueriedOptionsMask();
  platform.options_mask[0] = mask[0];
  platform.options_mask[1] = mask[1];
  return platform;
}

// The initialisers save the old override before the body replaces it, so scopes can nest if they
// end in reverse order.
ScopedMitigationOptionsMaskForTesting::ScopedMitigationOptionsMaskForTesting(uint64_t word1,
                                                                             uint64_t word2)
    : previous_set_(g_mask_override_set), previous_{g_mask_override[0], g_mask_override[1]} {
  g_mask_override_set = true;
  g_mask_override[0] = word1;
  g_mask_override[1] = word2;
}

ScopedMitigationOptionsMaskForTesting::~ScopedMitigationOptionsMaskForTesting() {
  g_mask_override_set = previous_set_;
  g_mask_override[0] = previous_[0];
  g_mask_override[1] = previous_[1];
}

MitigationSystem& SystemMitigations() {
  static WindowsMitigations system;
  return system;
}

MitigationSet GetProcessMitigations() { return g_process_mitigations; }
void SetProcessMitigations(MitigationSet flags) { g_process_mitigations = flags; }

// Runs the steps in a fixed order and stops with false at the first that reports failure; earlier
// steps stay in force and recorded. CURRENT is the caller's view of what is already on and isn't
// read from the record.
bool ApplyToCurrentProcess(MitigationSet current, MitigationSet flags, MitigationSystem& system,
                           uint32_t build) {
  const MitigationSet c = current | flags;
  // Nothing is called when FLAGS adds no new bit. With one new bit, flags already in CURRENT are
  // applied again too, because the steps below test FLAGS.
  if (c == current) return true;

  if (flags & kSafeDllSearch) {
    if (!system.SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                         LOAD_LIBRARY_SEARCH_USER_DIRS)) {
      return false;
    }
    g_process_mitigations |= kSafeDllSearch;
  }
  if (flags & kHeapCorruptionTerminate) {
    if (!system.EnableHeapTerminationOnCorruption()) return false;
    g_process_mitigations |= kHeapCorruptionTerminate;
  }
  if (flags & kHardenTokenLabel) {
    if (!system.HardenProcessTokenLabel()) return false;
    g_process_mitigations |= kHardenTokenLabel;
  }
  if (flags & kForceRelocation) {
    // One call carries the complete ASLR value, so bits already on are repeated from the union.
    // With 0xC0 current and 0x18 requested the value is 2 + 1 + 4 + 8 = 0xF, and the record gains
    // 0xD8.
    DWORD aslr = kAslrForceRelocate;
    if (c & kBottomUpRandomisation) aslr |= kAslrBottomUp;
    if (c & kHighEntropyRandomisation) aslr |= kAslrHighEntropy;
    if (c & kForceRelocationStrict) aslr |= kAslrDisallowStripped;
    system.SetProcessMitigationPolicy(ProcessASLRPolicy, aslr);
    g_process_mitigations |= c & (kForceRelocation | kForceRelocationStrict |
                                  kBottomUpRandomisation | kHighEntropyRandomisation);
  }
  struct Simple {
    MitigationSet flag;
    PROCESS_MITIGATION_POLICY policy;
    DWORD value;
  };
  static constexpr Simple kSimple[] = {
      {kStrictHandles, ProcessStrictHandleCheckPolicy, 3},
      {kNoWin32kCalls, ProcessSystemCallDisablePolicy, 1},
      {kNoExtensionPoints, ProcessExtensionPointDisablePolicy, 1},
      {kNoDynamicCode, ProcessDynamicCodePolicy, 1},
      {kNoNonSystemFonts, ProcessFontDisablePolicy, 1},
  };
  for (const Simple& step : kSimple) {
    if (!(flags & step.flag)) continue;
    // The call returns no result, so the step counts as done once it comes back.
    system.SetProcessMitigationPolicy(step.policy, step.value);
    g_process_mitigations |= step.flag;
  }
  // On older builds the flags handled below are skipped without an error and aren't recorded.
  if (build < kBuild10586) return true;

  if (flags & kMicrosoftSignedOnly) {
    system.SetProcessMitigationPolicy(ProcessSignaturePolicy, 1);
    g_process_mitigations |= kMicrosoftSignedOnly;
  }
  constexpr MitigationSet kImageLoad = kNoRemoteImages | kNoLowLabelImages | kPreferSystem32Images;
  if (flags & kImageLoad) {
    // Three flags share one value, so a new one is sent with those already on: kNoLowLabelImages
    // current plus the other two requested gives 2 + 1 + 4 = 7 on build 14393.
    DWORD image = 0;
    if (c & kNoRemoteImages) image |= kImageNoRemote;
    if (c & kNoLowLabelImages) image |= kImageNoLowLabel;
    if ((c & kPreferSystem32Images) && !IsBuild10586Step(build)) image |= kImagePreferSystem32;
    system.SetProcessMitigationPolicy(ProcessImageLoadPolicy, image);
    g_process_mitigations |= c & kImageLoad;
  }
  if ((flags & kNoDynamicCodeThreadOptOut) && !IsBuild10586Step(build)) {
    system.SetProcessMitigationPolicy(ProcessDynamicCodePolicy, 3);
    g_process_mitigations |= kNoDynamicCodeThreadOptOut;
  }
  return true;
}

bool ApplyToCurrentProcess(MitigationSet current, MitigationSet flags) {
  return ApplyToCurrentProcess(current, flags, SystemMitigations(), GetWindowsBuild());
}

bool ApplyToCurrentThread(MitigationSet flags, MitigationSystem& system, uint32_t build) {
  // Any other bit refuses the whole set before a call is made. Before build 14393 the opt-out is
  // accepted without doing anything.
  if (flags & ~kThreadDynamicCodeOptOut) return false;
  if (build >= kBuild14393 && (flags & kThreadDynamicCodeOptOut)) {
    return system.SetThreadDynamicCodeOptOut();
  }
  return true;
}

bool ApplyToCurrentThread(MitigationSet flags) {
  return ApplyToCurrentThread(flags, SystemMitigations(), GetWindowsBuild());
}

// Walks the entries by their own sizes, checking each against AclSize before using it, and edits
// the first label in place. A null or malformed list also gives false.
bool HardenLabelAce(ACL* sacl) {
  if (!sacl || sacl->AclSize < sizeof(ACL)) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(sacl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < sacl->AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > sacl->AclSize) return false;
    auto* header = reinterpret_cast<ACE_HEADER*>(bytes + offset);
    // A size of 0 would leave the offset where it is, and one past the end would lead outside the
    // ACL.
    if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > sacl->AclSize) {
      return false;
    }
    if (header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE &&
        header->AceSize >= sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) {
      // Other bits are kept: a label with only no-write-up goes from 1 to 1 | 2 | 4 = 7.
      reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header)->Mask |=
          SYSTEM_MANDATORY_LABEL_NO_READ_UP | SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP;
      return true;
    }
    offset += header->AceSize;
  }
  return false;
}

DWORD HardenTokenLabelPolicy(HANDLE token) {
  DWORD needed = 0;
  ::GetKernelObjectSecurity(token, LABEL_SECURITY_INFORMATION, nullptr, 0, &needed);
  // The first call is expected to fail and report the size; a size of 0 means it failed for
  // another reason.
  if (needed == 0) return ::GetLastError();
  // Whole uint64_t elements keep the descriptor aligned. The count rounds up, so 20 bytes take (20
  // + 7) / 8 = 3 elements.
  std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
  if (!::GetKernelObjectSecurity(token, LABEL_SECURITY_INFORMATION, descriptor, needed, &needed)) {
    return ::GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* sacl = nullptr;
  // sacl points into the buffer, so changing the ACE changes the descriptor that is written back.
  if (!::GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted)) {
    return ::GetLastError();
  }
  // The result isn't used: a descriptor without a label ACE is written back as it was read.
  if (present) HardenLabelAce(sacl);
  if (!::SetKernelObjectSecurity(token, LABEL_SECURITY_INFORMATION, descriptor)) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

}  // namespace sandbox
