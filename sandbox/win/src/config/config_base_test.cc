/*
 * Exercises the launch configuration and the policy objects that share it, both through typed
 * calls and through numbered virtual table slots. The rule tests follow the real path: add rules,
 * freeze, then evaluate a hand-built ParamList as the broker would. Windows build overrides select
 * the version branches, and a fake provider stands in for app container creation. Other tests use
 * real files, pipes and sections, so they depend on the host system. The death tests cover calls
 * that must end the process rather than return an error.
 */
#include "sandbox/win/src/config/config_base.h"

#include <windows.h>
#include <winternl.h>

#include <sddl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/process_mitigations.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"
#include "sandbox/win/src/test/fake_app_container.h"
#include "testing/support/call_slot.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

using testing_support::CallSlot;

// Calls each method by its table position and confirms the effect through typed accessors, so a
// reordered interface shows up as a wrong result. The calls share one configuration, and some
// depend on earlier ones.
TEST(LaunchConfigSlotsTest, EverySlotReachesItsOperation) {
  ConfigCache cache;
  std::unique_ptr<SandboxPolicyBase> owner = cache.NewPolicy("");
  // Converted to the interface pointer before becoming void*, because a slot call needs the
  // address of the object that holds that interface's table.
  void* policy = static_cast<LaunchPolicy*>(owner.get());

  // LaunchPolicy slot 1: Config.
  void* config = CallSlot<LaunchConfig*>(policy, 1);
  ASSERT_EQ(config, static_cast<LaunchConfig*>(owner->config()));
  ConfigBase& typed = *owner->config();

  EXPECT_FALSE(CallSlot<bool>(config, 1));
  // The first argument is the initial level. Lockdown is below limited, so this order is refused,
  // and the swapped one on the next line is accepted.
  EXPECT_EQ(CallSlot<SandboxResult>(config, 2, USER_LOCKDOWN, USER_LIMITED), kBadParams);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 2, USER_LIMITED, USER_LOCKDOWN), kOk);
  EXPECT_EQ(CallSlot<TokenLevel>(config, 3), USER_LIMITED);
  EXPECT_EQ(CallSlot<TokenLevel>(config, 4), USER_LOCKDOWN);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 5, JobLevel::kInteractive, 0x21u), kOk);
  EXPECT_EQ(CallSlot<JobLevel>(config, 6), JobLevel::kInteractive);
  EXPECT_EQ(typed.ui_exceptions(), 0x21u);
  // Bit 32 lies outside a 32-bit integer, so a limit cut to 32 bits on the way would arrive as 0.
  CallSlot<void>(config, 7, uint64_t{1} << 32);
  EXPECT_EQ(typed.job_memory_limit(), uint64_t{1} << 32);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 8, FileAccess::kReadOnly, L"c:\\ro\\*"), kOk);
  // No build override is active here. AllowImageLoad opens the file only from build 10586 on, so
  // this result needs a host at least that new.
  EXPECT_EQ(CallSlot<SandboxResult>(config, 9, L"c:\\does\\not\\exist.dll"), kBadParams);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 10), kOk);
  CallSlot<void>(config, 11, L"unwanted.dll");
  ASSERT_EQ(typed.dlls_to_unload().size(), 1u);
  EXPECT_EQ(typed.dlls_to_unload()[0], L"unwanted.dll");
  // The level stays set, and the slot 22 call further down depends on it.
  EXPECT_EQ(CallSlot<SandboxResult>(config, 12, IL_LOW), kOk);
  EXPECT_EQ(CallSlot<IntegrityLevel>(config, 13), IL_LOW);
  CallSlot<void>(config, 14, IL_UNTRUSTED);
  EXPECT_EQ(typed.delayed_integrity_level(), IL_UNTRUSTED);
  {
    // Below the required build, so the call returns before it looks at the SID.
    ScopedWindowsBuildForTesting old_build(17134);
    EXPECT_EQ(CallSlot<SandboxResult>(config, 15, L"S-1-15-2-1"), kUnsupported);
  }
  // The same value is refused here and accepted by slot 18 below, which shows that the two slots
  // reach different checks.
  EXPECT_EQ(CallSlot<SandboxResult>(config, 16, MitigationSet{0x100}), kBadParams);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 16, MitigationSet{0x2008}), kOk);
  EXPECT_EQ(CallSlot<MitigationSet>(config, 17), 0x2008u);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 18, MitigationSet{0x200000}), kBadParams);
  EXPECT_EQ(CallSlot<SandboxResult>(config, 18, MitigationSet{0x100}), kOk);
  EXPECT_EQ(CallSlot<MitigationSet>(config, 19), 0x100u);
  CallSlot<void>(config, 20);
  EXPECT_TRUE(typed.add_restricting_random_sid());
  CallSlot<void>(config, 21);
  EXPECT_TRUE(typed.lockdown_default_dacl());
  {
    // This build passes the version gate, so the refusal can only come from the later checks.
    ScopedWindowsBuildForTesting new_build(19045);
    // An integrity level is already set.
    EXPECT_EQ(CallSlot<SandboxResult>(config, 22, L"package"), kBadParams);
  }
  // Both container calls above failed, so nothing may have been stored.
  EXPECT_EQ(CallSlot<AppContainer*>(config, 23), nullptr);
  CallSlot<void>(config, 24, CloseKind::kKsecFile);
  EXPECT_TRUE(typed.handle_closer_enabled());
  // Index 2 is the numeric value of kKsecFile; the csrss port checked below is index 3.
  EXPECT_TRUE(typed.close_kinds()[2]);
  EXPECT_TRUE(typed.is_csrss_connected());
  CallSlot<void>(config, 25);
  EXPECT_FALSE(typed.is_csrss_connected());
  EXPECT_TRUE(typed.close_kinds()[3]);
  CallSlot<void>(config, 26, DesktopChoice::kPrivateStation);
  EXPECT_EQ(typed.desktop(), DesktopChoice::kPrivateStation);
  // Slot 28 is read before slot 27 writes, so the default is checked as well as the change.
  EXPECT_FALSE(CallSlot<bool>(config, 28));
  CallSlot<void>(config, 27, true);
  EXPECT_TRUE(CallSlot<bool>(config, 28));
  CallSlot<void>(config, 29);
  EXPECT_TRUE(typed.zero_app_shim());
  CallSlot<void>(config, 30, L"WIN://SYSAPPID");
  EXPECT_EQ(typed.dacl_attribute_condition(), L"WIN://SYSAPPID");

  // LaunchPolicy slots 2-5.
  testing_support::ScopedTempDir dir;
  HANDLE file = ::CreateFileW((dir.path() / L"out.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Declared after dir, so the handle, opened without sharing, is closed before the directory
  // object is destroyed.
  base::win::ScopedHandle file_owner(file);
  EXPECT_EQ(CallSlot<SandboxResult>(policy, 2, file), kOk);
  EXPECT_EQ(owner->stdout_handle(), file);
  EXPECT_EQ(CallSlot<SandboxResult>(policy, 3, HANDLE{nullptr}), kBadParams);
  EXPECT_EQ(CallSlot<SandboxResult>(policy, 3, file), kOk);
  EXPECT_EQ(owner->stderr_handle(), file);
  CallSlot<void>(policy, 4, file);
  ASSERT_EQ(owner->handles_to_share().size(), 1u);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(file, &flags));
  // The file was opened with null security attributes and so was not inheritable; the flag must
  // come from the slot 4 call.
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  const uint8_t data[] = {1, 2, 3};
  CallSlot<void>(policy, 5, data, sizeof(data));
  ASSERT_TRUE(owner->delegate_data());
  EXPECT_EQ(*owner->delegate_data(), std::vector<uint8_t>(data, data + 3));

  // Slot 0 of both tables: the deleting destructor, which returns this.
  SandboxPolicyBase* released = owner.release();
  // With bit 0 clear the object survives, which is what allows the second call on the same
  // pointer.
  EXPECT_EQ(CallSlot<void*>(released, 0, 0u), static_cast<void*>(released));
  CallSlot<void*>(released, 0, 1u);
  // A plain new, since the slot call below is what deletes it.
  auto* own_config = new ConfigBase();
  CallSlot<void*>(static_cast<LaunchConfig*>(own_config), 0, 1u);
}

// Each group makes an accepted call and then a refused one, and reads the value back to show that
// the refusal changed nothing.
TEST(ConfigBaseTest, SettersRefuseAndKeepTheConfiguration) {
  ConfigBase config;
  EXPECT_EQ(config.SetTokenLevels(USER_LIMITED, USER_LOCKDOWN), kOk);
  EXPECT_EQ(config.SetTokenLevels(USER_LOCKDOWN, USER_LIMITED), kBadParams);
  // Had the refused pair been stored even in part, one of these two getters would show it.
  EXPECT_EQ(config.GetInitialTokenLevel(), USER_LIMITED);
  EXPECT_EQ(config.GetLockdownTokenLevel(), USER_LOCKDOWN);

  EXPECT_EQ(config.SetMitigations(kForceRelocation), kOk);
  // kForceRelocation was accepted alone just above, so one unsuitable flag is enough to refuse the
  // whole combination.
  EXPECT_EQ(config.SetMitigations(kSafeDllSearch | kForceRelocation), kBadParams);
  EXPECT_EQ(config.GetMitigations(), kForceRelocation);
  EXPECT_EQ(config.SetPostStartMitigations(kSafeDllSearch), kOk);
  EXPECT_EQ(config.SetPostStartMitigations(kShadowStackOff), kBadParams);
  EXPECT_EQ(config.GetPostStartMitigations(), kSafeDllSearch);

  EXPECT_EQ(config.GetIntegrityLevel(), IL_DEFAULT);
  EXPECT_EQ(config.AddFileRule(FileAccess::kAnyAccess, L""), kBadParams);
  // The doubled wildcard is refused while the rule is being built, before the compiler is
  // requested.
  EXPECT_EQ(config.AddFileRule(FileAccess::kAnyAccess, L"c:\\a**b"), kBadParams);
  // Refused patterns leave no trace: the policy block is created only when a non-empty rule list
  // reaches AddRules.
  EXPECT_EQ(config.policy(), nullptr);
}

// Covers the build gate on both sides and the rule that a configuration takes one container at
// most and no profile beside an explicit integrity level.
TEST(ConfigBaseTest, AppContainersFollowTheirBuildGateAndExclusions) {
  test::FakeAppContainerProvider provider;
  provider.profile = std::make_shared<test::FakeAppContainer>();
  provider.lowbox = std::make_shared<test::FakeAppContainer>(AppContainerType::kLowbox);
  {
    // Scoped so that this override ends before the next one begins.
    ScopedWindowsBuildForTesting build(17134);
    ConfigBase config;
    EXPECT_EQ(config.UseAppContainerProfile(L"p"), kUnsupported);
    EXPECT_EQ(config.SetLowboxSid(L"S-1-15-2-1"), kUnsupported);
  }
  // Exactly the boundary: the gate refuses builds below this one, so this build itself must pass.
  ScopedWindowsBuildForTesting build(17763);
  {
    ConfigBase config;
    // Emptying the fake's profile makes creation return null. The later success on the same config
    // shows that a failed attempt does not block another.
    std::shared_ptr<AppContainer> profile = std::exchange(provider.profile, nullptr);
    EXPECT_EQ(config.UseAppContainerProfile(L"broken"), kAppContainerFailed);
    provider.profile = profile;
    EXPECT_EQ(config.UseAppContainerProfile(L"p"), kOk);
    EXPECT_EQ(provider.display_name, L"Strata Sandbox");
    ASSERT_NE(config.GetAppContainerObject(), nullptr);
    // With a container in place, the integrity level, a second profile and a lowbox are all
    // refused.
    EXPECT_EQ(config.SetIntegrityLevel(IL_LOW), kBadParams);
    EXPECT_EQ(config.UseAppContainerProfile(L"p"), kBadParams);
    EXPECT_EQ(config.SetLowboxSid(L"S-1-15-2-1"), kBadParams);
  }
  {
    // A fresh configuration, so the refusal below comes from the integrity level and not from an
    // existing container.
    ConfigBase config;
    EXPECT_EQ(config.SetIntegrityLevel(IL_LOW), kOk);
    EXPECT_EQ(config.UseAppContainerProfile(L"p"), kBadParams);
  }
  {
    ConfigBase config;
    // Fails in the SID conversion, before the provider is asked, and leaves the configuration open
    // for the valid SID that follows.
    EXPECT_EQ(config.SetLowboxSid(L"not a sid"), kBadLowboxSid);
    EXPECT_EQ(config.SetLowboxSid(L"S-1-15-2-1-2-3"), kOk);
    EXPECT_EQ(provider.lowbox_sid, L"S-1-15-2-1-2-3");
    EXPECT_EQ(config.GetAppContainerObject()->GetAppContainerType(), AppContainerType::kLowbox);
  }
}

// Which tags a file rule reaches, checked through the broker's rule check.
TEST(ConfigBaseTest, FileRulesReachTheirTags) {
  // The cases cover a read-only directory, the same directory with any access, and two pipe names.
  // Patterns and requested names differ in letter case in three of them, so matching must ignore
  // case.
  struct Case {
    FileAccess access;
    const wchar_t* pattern;
    const wchar_t* name;  // what the child asks for
    bool rename;          // NtSetInfoRename has a rule
  } cases[] = {
      {FileAccess::kReadOnly, L"C:\\dir\\*", L"\\??\\c:\\dir\\file", false},
      {FileAccess::kAnyAccess, L"C:\\dir\\*", L"\\??\\c:\\dir\\file", true},
      {FileAccess::kAnyAccess, L"\\??\\pipe\\strata.*", L"\\??\\pipe\\strata.sync", false},
      {FileAccess::kAnyAccess, L"\\??\\PIPE\\x", L"\\??\\pipe\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // A fresh configuration per case, because a frozen one takes no more rules.
    ConfigBase config;
    ASSERT_EQ(config.AddFileRule(c.access, c.pattern), kOk);
    ASSERT_EQ(config.Freeze(), kOk);
    ParamList params;
    // The order is name, desired access, open-only flag, the same as the parameter indexes used by
    // MakeFileRules.
    params.count = 3;
    params.parameters[0] = ParamView::String(c.name);
    // GENERIC_READ has no bit in the non-read mask, so it satisfies the read-only rule too; the
    // value 1 below meets its open-only test.
    params.parameters[1] = ParamView::Number(GENERIC_READ);
    params.parameters[2] = ParamView::Number(1);
    for (IpcTag tag : {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile, IpcTag::kNtQueryAttributesFile,
                       IpcTag::kNtQueryFullAttributesFile}) {
      EXPECT_EQ(config.EvaluateRules(tag, &params).action, kAskBroker);
      EXPECT_TRUE(config.IsServiceUsed(tag));
    }
    // The rename rule tests only the name, so the access values left in params have no influence
    // here.
    EXPECT_EQ(config.EvaluateRules(IpcTag::kNtSetInfoRename, &params).action,
              c.rename ? kAskBroker : kDeny);
    EXPECT_EQ(config.IsServiceUsed(IpcTag::kNtSetInfoRename), c.rename);

    // Write access under a read-only rule, and another directory.
    params.parameters[1] = ParamView::Number(GENERIC_WRITE);
    // GENERIC_WRITE is in the non-read mask, so the read-only rule no longer matches and the
    // default denial applies. The other cases have no access test.
    EXPECT_EQ(config.EvaluateRules(IpcTag::kNtCreateFile, &params).action,
              c.access == FileAccess::kReadOnly ? kDeny : kAskBroker);
    // The access is still GENERIC_WRITE. For the any-access cases, the changed name is therefore
    // the only cause of the denial.
    params.parameters[0] = ParamView::String(L"\\??\\c:\\other\\file");
    EXPECT_EQ(config.EvaluateRules(IpcTag::kNtCreateFile, &params).action, kDeny);
  }
}

TEST(ConfigBaseTest, ServiceUseAndRulesAfterTheFreeze) {
  ConfigBase config;
  // Checked before any rule exists, so these answers cannot come from a policy.
  for (IpcTag tag : {IpcTag::kPing1, IpcTag::kNtOpenThread, IpcTag::kNtOpenProcessTokenEx,
                     IpcTag::kCreateThread}) {
    EXPECT_TRUE(config.IsServiceUsed(tag));
  }
  EXPECT_FALSE(config.IsServiceUsed(IpcTag::kGdiDllInitialize));
  ParamList params;
  params.count = 1;
  params.parameters[0] = ParamView::Number(0);
  // No policy block exists yet, so this is the default verdict rather than a rule's answer.
  EXPECT_EQ(config.EvaluateRules(IpcTag::kGdiDllInitialize, &params).action, kDeny);

  ASSERT_EQ(config.SetGdiInitFaking(), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  EXPECT_TRUE(config.IsConfigured());
  for (IpcTag tag : {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject, IpcTag::kRegisterClassW}) {
    EXPECT_TRUE(config.IsServiceUsed(tag));
    // The rules contain no tests, so the number 0 prepared for the earlier check matches them as
    // well.
    EXPECT_EQ(config.EvaluateRules(tag, &params).action, kFakeSuccess);
  }
  // A policy block exists now, but a tag without rules still has no list in it.
  EXPECT_FALSE(config.IsServiceUsed(IpcTag::kNtCreateFile));
  // The compiler is gone after the freeze.
  EXPECT_EQ(config.AddFileRule(FileAccess::kAnyAccess, L"c:\\x"), kBadParams);
  // The builders themselves are fine; the refusal comes from Compiler(), which returns null once
  // configured.
  EXPECT_EQ(config.SetGdiInitFaking(), kBadParams);
}

// Separates the two size limits: a single rule that is too large fails when added, while too many
// rules together fail only in Freeze.
TEST(ConfigBaseTest, RulesThatDoNotFitFailTheFreeze) {
  ConfigBase config;
  // With the drive part, one digit and the NT prefix, each name has 1908 characters. Any access
  // gives five rules per pattern, so eight patterns ask for 40 such rules.
  const std::wstring long_name = L"c:\\" + std::wstring(1900, L'x');
  SandboxResult result = kOk;
  for (int i = 0; i < 8 && result == kOk; ++i) {
    result = config.AddFileRule(FileAccess::kAnyAccess, (long_name + std::to_wstring(i)).c_str());
  }
  ASSERT_EQ(result, kOk);  // each rule fits its own buffer; the total surfaces at the freeze
  EXPECT_EQ(config.Freeze(), kFreezeFailed);
  // Freeze returns before setting the flag, so a failed freeze must not look like a finished one.
  EXPECT_FALSE(config.IsConfigured());
}

// Follows one real system DLL from the broker's section to the verdict that the child would
// receive.
TEST(ConfigBaseTest, ImageLoadRuleHandsOutTheSection) {
  {
    ScopedWindowsBuildForTesting old_build(10240);
    ConfigBase config;
    // A missing file is accepted here because the build check comes before any attempt to open it;
    // the same path fails below on a newer build.
    EXPECT_EQ(config.AllowImageLoad(L"c:\\does\\not\\exist.dll"), kOk);
    EXPECT_EQ(config.policy(), nullptr);
  }
  ScopedWindowsBuildForTesting build(19045);
  ConfigBase config;
  EXPECT_EQ(config.AllowImageLoad(L"c:\\does\\not\\exist.dll"), kBadParams);
  wchar_t system_dir[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  // The file must be a real executable image, since the section is created with SEC_IMAGE.
  const std::wstring dll = std::wstring(system_dir) + L"\\version.dll";
  ASSERT_EQ(config.AllowImageLoad(dll.c_str()), kOk);
  ASSERT_EQ(config.dll_sections().size(), 1u);
  // Only the value is copied for later comparison; the configuration remains the owner.
  const HANDLE section = config.dll_sections()[0].Get();
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(section, &flags));
  // Without inheritance the value in the verdict would mean nothing in the child.
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ASSERT_EQ(config.Freeze(), kOk);

  // The child asks with the NT name of the file it opened.
  HANDLE file =
      ::CreateFileW(dll.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  base::win::ScopedHandle file_owner(file);
  // 512 elements of 8 bytes give 4096 bytes, and the element type provides the alignment that the
  // pointer inside UNICODE_STRING needs.
  std::vector<uint64_t> buffer(512);
  ULONG returned = 0;
  ASSERT_EQ(NtQueryObject(file, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer.data(),
                          buffer.size() * 8, &returned),
            0);
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  ParamList params;
  params.count = 1;
  // Length counts bytes, so a length of 40 means 20 characters. The view points into buffer, which
  // must stay alive until the evaluation is done.
  params.parameters[0] = ParamView::String(std::wstring_view(name->Buffer, name->Length / 2u));
  const RuleVerdict verdict = config.EvaluateRules(IpcTag::kNtCreateSection, &params);
  EXPECT_EQ(verdict.action, kReturnConst);
  // The verdict must carry exactly the broker's handle value, widened to 64 bits.
  EXPECT_EQ(verdict.constant, reinterpret_cast<uintptr_t>(section));
  params.parameters[0] = ParamView::String(L"\\??\\c:\\other.dll");
  EXPECT_EQ(config.EvaluateRules(IpcTag::kNtCreateSection, &params).action, kDeny);
}

// Compares addresses rather than settings, since two separate configurations with default values
// would look alike. Policies with the same tag must return the very same object.
TEST(SandboxPolicyBaseTest, TagsShareConfigurations) {
  ConfigCache cache;
  auto a = cache.NewPolicy("renderer");
  auto b = cache.NewPolicy("renderer");
  auto c = cache.NewPolicy("utility");
  auto d = cache.NewPolicy("");
  auto e = cache.NewPolicy("");
  EXPECT_EQ(a->Config(), b->Config());
  EXPECT_NE(a->Config(), c->Config());
  EXPECT_NE(d->Config(), e->Config());
  EXPECT_EQ(a->tag(), "renderer");
}

TEST(SandboxPolicyBaseTest, StandardHandlesMustBeFilesOrPipes) {
  ConfigCache cache;
  auto policy = cache.NewPolicy("");
  // A console may be absent, for example in a service session, so this part is skipped when it
  // cannot be opened.
  HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    base::win::ScopedHandle owner(console);
    if (::GetFileType(console) == FILE_TYPE_CHAR) {
      EXPECT_EQ(policy->SetStdout(console), kBadParams);
    }
  }
  // The NUL device needs no console and is also a character device, so the refusal is tested on
  // every run.
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  base::win::ScopedHandle nul_owner(nul);
  EXPECT_EQ(::GetFileType(nul), static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(policy->SetStdout(nul), kBadParams);
  // The pseudo-handle of the current process has the same value as INVALID_HANDLE_VALUE, so this
  // line and the next pass identical bits.
  EXPECT_EQ(policy->SetStdout(::GetCurrentProcess()), kBadParams);
  EXPECT_EQ(policy->SetStdout(INVALID_HANDLE_VALUE), kBadParams);

  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
  base::win::ScopedHandle read_owner(read);
  base::win::ScopedHandle write_owner(write);
  // The accepted counterpart to the refusals above: the write end of an anonymous pipe.
  EXPECT_EQ(policy->SetStderr(write), kOk);
}

// Each EXPECT_DEATH statement runs in a child process, so the crash does not affect the policy
// used by the following lines.
TEST(SandboxPolicyBaseDeathTest, CallerErrorsAreFatal) {
  ConfigCache cache;
  auto policy = cache.NewPolicy("");
  const uint8_t data[] = {1};
  EXPECT_DEATH(policy->AddDelegateData(data, 0), "Check failed: data.size\\(\\) > 0u");
  // Succeeds in this process and stores the data, which is what makes the second call below a
  // violation.
  policy->AddDelegateData(data, 1);
  EXPECT_DEATH(policy->AddDelegateData(data, 1), "Check failed: !delegate_data_");
  EXPECT_DEATH(policy->ShareHandle(::GetCurrentProcess()),
               "Check failed: !base::win::IsPseudoHandle\\(handle\\)");
}

TEST(ConfigBaseDeathTest, CallerErrorsAreFatal) {
  ConfigBase config;
  // Needed for the check under test: without a rule for the tag, EvaluateRules returns a denial
  // before it looks at the parameters.
  ASSERT_EQ(config.AddFileRule(FileAccess::kAnyAccess, L"c:\\x"), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  ParamList params;
  // Two parameters are announced but only the first is filled, so the loop passes index 0 and
  // stops the process at index 1, although the rule tests only the name.
  params.count = 2;
  params.parameters[0] = ParamView::String(L"\\??\\c:\\x");
  EXPECT_DEATH(config.EvaluateRules(IpcTag::kNtCreateFile, &params),
               "Check failed: params->parameters\\[i\\].IsValid\\(\\)");
  // One past the csrss port at index 3; the check must fire before the array is written.
  EXPECT_DEATH(config.AddHandleToClose(static_cast<CloseKind>(4)), "Check failed");
}

}  // namespace
}  // namespace sandbox
