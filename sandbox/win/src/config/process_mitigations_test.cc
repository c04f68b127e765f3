/*
 * Runs the conversions and the apply functions against tables of builds, masks and expected
 * results, so old and new Windows versions are covered on one machine. Conversion tests pass a
 * hand-made MitigationPlatform or install scoped overrides. Most apply tests hand in
 * RecordingMitigations, which writes calls down as text instead of changing the process, and
 * compare that text with the expected sequence. The label tests work on an ACL in memory and on
 * the test's own token, and the last test makes the real system calls.
 */
#include "sandbox/win/src/config/process_mitigations.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_sid.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/common/windows_version.h"

namespace sandbox {
namespace {

constexpr uint64_t kAll = ~0ull;

// Each row gives flags, build and both masks, then the expected words and attribute size.
// kForceRelocation with kForceRelocationStrict expects 3 << 8, yet the strict flag alone expects
// 0. kShadowStackOff and kShadowStackStrict overlap: 2 << 28 | 3 << 28 is 3 << 28.
TEST(MitigationConversionTest, CreationBitsFollowBuildGatesAndMasks) {
  struct Case {
    MitigationSet flags;
    uint32_t build;
    uint64_t mask1, mask2;
    uint64_t p1, p2;
    size_t size;
  } cases[] = {
      {kForceRelocation | kForceRelocationStrict, 19045, kAll, kAll, 3ull << 8, 0, 8},
      {kForceRelocation, 19045, kAll, kAll, 1ull << 8, 0, 8},
      {kForceRelocationStrict, 19045, kAll, kAll, 0, 0, 8},
      {kHeapCorruptionTerminate | kBottomUpRandomisation | kHighEntropyRandomisation, 10240, kAll,
       kAll, (1ull << 12) | (1ull << 16) | (1ull << 20), 0, 8},
      {kStrictHandles | kNoWin32kCalls | kNoExtensionPoints | kNoNonSystemFonts, 10240, kAll, kAll,
       (1ull << 24) | (1ull << 28) | (1ull << 32) | (1ull << 48), 0, 8},
      {kSafeDllSearch | kHardenTokenLabel | kThreadDynamicCodeOptOut | kKtmFilter | 0x7, 26100,
       kAll, kAll, 0, 0, 8},
      {0x20000000ull | 0x100000000ull, 26100, kAll, kAll, 0, 0, 8},
      // Dynamic code: the thread opt-out needs 14393 and is not in the 10586 step.
      {kNoDynamicCode, 10240, kAll, kAll, 1ull << 36, 0, 8},
      {kNoDynamicCodeThreadOptOut, 10586, kAll, kAll, 0, 0, 8},
      {kNoDynamicCodeThreadOptOut, 14392, kAll, kAll, 0, 0, 8},
      {kNoDynamicCodeThreadOptOut, 14393, kAll, kAll, 3ull << 36, 0, 8},
      {kNoDynamicCode | kNoDynamicCodeThreadOptOut, 10586, kAll, kAll, 1ull << 36, 0, 8},
      // Image loading.
      {kMicrosoftSignedOnly | kNoRemoteImages | kNoLowLabelImages, 10240, kAll, kAll, 0, 0, 8},
      {kMicrosoftSignedOnly | kNoRemoteImages | kNoLowLabelImages, 10586, kAll, kAll,
       (1ull << 44) | (1ull << 52) | (1ull << 56), 0, 8},
      {kPreferSystem32Images, 10586, kAll, kAll, 0, 0, 8},
      {kPreferSystem32Images, 14393, kAll, kAll, 1ull << 60, 0, 8},
      // The second word.
      {kRestrictBranchPrediction, 15063, kAll, kAll, 0, 0, 8},
      {kRestrictBranchPrediction, 16299, kAll, kAll, 0, 1ull << 16, 16},
      {kRestrictBranchPrediction, 16299, kAll, 0, 0, 0, 8},
      {kModuleTamperingProtection, 16299, kAll, kAll, 0, 1ull << 12, 16},
      {kShadowStackOff, 18362, kAll, kAll, 0, 0, 8},
      {kShadowStackOff, 19041, kAll, kAll, 0, 2ull << 28, 16},
      {kShadowStackStrict, 19041, kAll, kAll, 0, 3ull << 28, 16},
      {kShadowStackOff | kShadowStackStrict, 19041, kAll, kAll, 0, 3ull << 28, 16},
      {kShadowStackDynamicApis, 19041, kAll, kAll, 0, 2ull << 48, 16},
      {kNoFsctl, 19041, kAll, kAll, 0, 0, 8},
      {kNoFsctl, 19045, kAll, kAll, 0, 1ull << 56, 16},
      {kRestrictCoreSharing, 22631, kAll, kAll, 0, 0, 8},
      {kRestrictCoreSharing, 26100, kAll, kAll, 0, 1ull << 52, 16},
      // The system's supported options mask both words.
      {kHeapCorruptionTerminate | kBottomUpRandomisation, 19045, 1ull << 12, kAll, 1ull << 12, 0,
       8},
      {kForceRelocation | kRestrictCoreSharing | kNoFsctl, 26100, 0, 1ull << 56, 0, 1ull << 56, 16},
      {kForceRelocation | kRestrictBranchPrediction, 19045, 0, 0, 0, 0, 8},
  };
  for (const Case& c : cases) {
    // The index comes from pointer subtraction, which works because c is a reference into cases
    // and not a copy.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    MitigationPlatform platform;
    platform.build = c.build;
    platform.options_mask[0] = c.mask1;
    platform.options_mask[1] = c.mask2;
    const CreationPolicy policy = ToCreationPolicy(c.flags, platform);
    EXPECT_EQ(policy.p1, c.p1);
    EXPECT_EQ(policy.p2, c.p2);
    EXPECT_EQ(policy.size, c.size);
  }
}

TEST(MitigationConversionTest, FiltersAndMasks) {
  EXPECT_EQ(ToComponentFilter(kKtmFilter | kForceRelocation), 1u);
  // Every bit but kKtmFilter is set, including unassigned ones, and none may leak into the filter.
  EXPECT_EQ(ToComponentFilter(kAll & ~kKtmFilter), 0u);
  EXPECT_EQ(PostStartSubset(kAll), kBottomUpRandomisation | kSafeDllSearch);
  EXPECT_FALSE(CanApplyBeforeStart(kStrictHandles));
  EXPECT_FALSE(CanApplyBeforeStart(kSafeDllSearch));
  // 0x300 is kStrictHandles | kSafeDllSearch, the two flags refused at creation; all other bits
  // pass, even unassigned ones.
  EXPECT_TRUE(CanApplyBeforeStart(kAll & ~0x300ull));
  EXPECT_TRUE(CanApplyAfterStart(0x1F7F7B));
  // These bits lie outside kValidAfterStart. Each is tried alone, since a single one is enough to
  // refuse a whole set.
  for (MitigationSet bit :
       {kHighEntropyRandomisation, kThreadDynamicCodeOptOut, 0x4ull, kRestrictBranchPrediction,
        kShadowStackOff, kKtmFilter, kModuleTamperingProtection}) {
    EXPECT_FALSE(CanApplyAfterStart(bit)) << std::hex << bit;
  }
}

TEST(MitigationConversionTest, ProcessWideFormUsesTheSystemAndTheOverrides) {
  // Wine reports an empty options mask; whatever the system says, the
  // conversion is the masked one.
  const MitigationPlatform system = CurrentMitigationPlatform();
  // This runs before the overrides below, so both sides use the mask of the running system; with
  // an empty mask both are 0.
  EXPECT_EQ(ToCreationPolicy(kForceRelocation).p1, (1ull << 8) & system.options_mask[0]);
  // Both overrides last until the end of the test and are undone in reverse order, the build
  // before the mask.
  ScopedMitigationOptionsMaskForTesting mask(kAll, kAll);
  ScopedWindowsBuildForTesting build(19041);
  const CreationPolicy policy = ToCreationPolicy(kForceRelocation | kShadowStackOff);
  EXPECT_EQ(policy.p1, 1ull << 8);
  EXPECT_EQ(policy.p2, 2ull << 28);
  EXPECT_EQ(policy.size, 16u);
}

// Records the calls in order; fails the step named by `fail`.
class RecordingMitigations final : public MitigationSystem {
 public:
  // The call is recorded before the result is decided, so a failing step still shows up in calls.
  // Flags print as hex without a prefix: the two search flags, 0x800 | 0x400, read dlldirs=c00.
  bool SetDefaultDllDirectories(DWORD flags) override {
    Record(base::StringPrintf("dlldirs=%lx", static_cast<unsigned long>(flags)));
    return fail != "dlldirs";
  }
  bool EnableHeapTerminationOnCorruption() override {
    Record("heap");
    return fail != "heap";
  }
  bool HardenProcessTokenLabel() override {
    Record("label");
    return fail != "label";
  }
  void SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, DWORD value) override {
    Record(base::StringPrintf("policy%d=%lx", static_cast<int>(policy),
                              static_cast<unsigned long>(value)));
  }
  bool SetThreadDynamicCodeOptOut() override {
    Record("thread");
    return fail != "thread";
  }
  // Joins calls with single spaces and no leading one, so a whole sequence compares as one string.
  void Record(const std::string& call) { calls += (calls.empty() ? "" : " ") + call; }

  std::string calls;
  std::string fail;
};

// Compares the result, the sequence of calls and the record for each row. In the row that fails at
// label, heap has already run and stays recorded, while the relocation step is never reached.
TEST(MitigationApplyTest, ProcessStepsRunInOrderBehindTheirGates) {
  struct Case {
    MitigationSet current;
    MitigationSet flags;
    uint32_t build;
    const char* fail;
    bool result;
    const char* calls;
    MitigationSet record;  // what the record gains
  } cases[] = {
      {kForceRelocation | kSafeDllSearch, kSafeDllSearch, 19045, "", true, "", 0},
      {0, kSafeDllSearch | kHeapCorruptionTerminate | kHardenTokenLabel, 19045, "", true,
       "dlldirs=c00 heap label", kSafeDllSearch | kHeapCorruptionTerminate | kHardenTokenLabel},
      {0, kSafeDllSearch | kHeapCorruptionTerminate, 19045, "dlldirs", false, "dlldirs=c00", 0},
      {0, kHeapCorruptionTerminate | kHardenTokenLabel | kForceRelocation, 19045, "label", false,
       "heap label", kHeapCorruptionTerminate},
      // ASLR takes the randomisation bits of the whole set.
      {kBottomUpRandomisation | kHighEntropyRandomisation,
       kForceRelocation | kForceRelocationStrict, 19045, "", true, "policy1=f", 0xD8},
      {0, kForceRelocation, 19045, "", true, "policy1=2", kForceRelocation},
      {0, kStrictHandles | kNoWin32kCalls | kNoExtensionPoints | kNoDynamicCode | kNoNonSystemFonts,
       10240, "", true, "policy3=3 policy4=1 policy6=1 policy2=1 policy9=1",
       kStrictHandles | kNoWin32kCalls | kNoExtensionPoints | kNoDynamicCode | kNoNonSystemFonts},
      // Nothing from the 10586 steps on before that build.
      {0, kMicrosoftSignedOnly | kNoRemoteImages | kNoDynamicCodeThreadOptOut, 10240, "", true, "",
       0},
      {0,
       kMicrosoftSignedOnly | kNoRemoteImages | kPreferSystem32Images | kNoDynamicCodeThreadOptOut,
       10586, "", true, "policy8=1 policy10=1",
       kMicrosoftSignedOnly | kNoRemoteImages | kPreferSystem32Images},
      {kNoLowLabelImages, kNoRemoteImages | kPreferSystem32Images | kNoDynamicCodeThreadOptOut,
       14393, "", true, "policy10=7 policy2=3",
       kNoRemoteImages | kNoLowLabelImages | kPreferSystem32Images | kNoDynamicCodeThreadOptOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // The record is a global, so without this reset a row would inherit the bits of the row
    // before.
    SetProcessMitigations(0);
    RecordingMitigations system;
    system.fail = c.fail;
    EXPECT_EQ(ApplyToCurrentProcess(c.current, c.flags, system, c.build), c.result);
    EXPECT_EQ(system.calls, c.calls);
    // Starting from 0, the record shows just what this row added. In the ASLR row that is 0x8 |
    // 0x10 | 0x40 | 0x80 = 0xD8, including two bits that came in through current.
    EXPECT_EQ(GetProcessMitigations(), c.record);
  }
  SetProcessMitigations(0);
}

// The calls text separates two kinds of success: on 14393 the opt-out is made, on 10586 it is
// accepted without a call. A further bit such as 0x1 is refused before any call.
TEST(MitigationApplyTest, ThreadOptOutOnly) {
  struct Case {
    MitigationSet flags;
    uint32_t build;
    const char* fail;
    bool result;
    const char* calls;
  } cases[] = {
      {kThreadDynamicCodeOptOut | 0x1, 19045, "", false, ""},
      {kForceRelocation, 19045, "", false, ""},
      {kThreadDynamicCodeOptOut, 14393, "", true, "thread"},
      {kThreadDynamicCodeOptOut, 14393, "thread", false, "thread"},
      {kThreadDynamicCodeOptOut, 10586, "", true, ""},
      {0, 19045, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    RecordingMitigations system;
    system.fail = c.fail;
    EXPECT_EQ(ApplyToCurrentThread(c.flags, system, c.build), c.result);
    EXPECT_EQ(system.calls, c.calls);
  }
}

TEST(TokenLabelTest, FirstLabelAceGainsNoReadAndNoExecuteUp) {
  std::vector<uint64_t> storage(64);
  ACL* acl = reinterpret_cast<ACL*>(storage.data());
  ASSERT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(storage.size() * 8), ACL_REVISION));
  EXPECT_FALSE(HardenLabelAce(acl));
  SID_IDENTIFIER_AUTHORITY label_authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  base::win::ScopedAllocatedSid low;
  ASSERT_TRUE(::AllocateAndInitializeSid(&label_authority, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0,
                                         0, 0, 0, 0, low.Receive()));
  ASSERT_TRUE(
      ::AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low.Get()));
  // A second, equal label ACE shows later that only the first one is changed.
  ASSERT_TRUE(
      ::AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low.Get()));
  // AddMandatoryAce copies the SID into the ACL, so it can be freed before the ACEs are read.
  low.Close();
  ASSERT_TRUE(HardenLabelAce(acl));
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(acl, 0, &ace));
  // No-write-up 1, no-read-up 2 and no-execute-up 4 add up to 7.
  EXPECT_EQ(static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->Mask, 7u);
  ASSERT_TRUE(::GetAce(acl, 1, &ace));
  EXPECT_EQ(static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->Mask, 1u);

  // A damaged ACL is left alone.
  acl->AclSize = sizeof(ACL) + 4;
  // AclSize is now 12: the first header just fits at offset 8, but its 20-byte ACE would end at
  // 28, so the walk gives up before writing.
  EXPECT_FALSE(HardenLabelAce(acl));
}

TEST(TokenLabelTest, OwnTokenLabelIsWrittenBack) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), READ_CONTROL | WRITE_OWNER, &raw));
  base::win::ScopedHandle token(raw);
  EXPECT_EQ(HardenTokenLabelPolicy(token.Get()), 0u);
  // A null handle makes the size query fail with no size reported, so the function returns the
  // Windows error of that call.
  EXPECT_NE(HardenTokenLabelPolicy(nullptr), 0u);
}

// The browser tightens its own mitigations at start-up through the system's
// calls; under Wine they succeed without effect.
TEST(MitigationApplyTest, SystemCallsSucceedForTheStartupSet) {
  SetProcessMitigations(0);
  // 0x403 is kHardenTokenLabel plus 0x3, two bits that no step tests, so only 0x400 reaches the
  // record.
  EXPECT_TRUE(ApplyToCurrentProcess(0, 0x403));
  EXPECT_EQ(GetProcessMitigations(), kHardenTokenLabel);
  EXPECT_TRUE(
      ApplyToCurrentProcess(GetProcessMitigations(), kForceRelocation | kHeapCorruptionTerminate));
  EXPECT_EQ(GetProcessMitigations(),
            kHardenTokenLabel | kForceRelocation | kHeapCorruptionTerminate);
  // Clears only the record; mitigations already switched on in the test process aren't undone.
  SetProcessMitigations(0);
}

}  // namespace
}  // namespace sandbox
