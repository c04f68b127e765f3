// The target services in real sandboxed children under Wine: this test
// program is the broker and, started again by it, the child, so that the
// variables the broker writes sit at the same addresses in both.
#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/broker_services_impl.h"
#include "sandbox/win/src/broker/token_info.h"
#include "sandbox/win/src/common/sandbox_interfaces.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/config/process_mitigations.h"
#include "sandbox/win/src/target/foreign_process_handles.h"
#include "sandbox/win/src/target/target_services_impl.h"
#include "sandbox/win/src/test/broker_test_support.h"
#include "sandbox/win/src/test/self_child_main.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using test::InlineDelegate;
using test::OneMessagePipe;
using test::SelfPath;

constexpr wchar_t kChildSwitch[] = L"--target-test-child=";
// In milliseconds: a child gets 20 seconds to end.
constexpr DWORD kWait = 20000;
// The size used for this array counts the terminator, so 16 bytes travel to the child and are
// compared there.
constexpr char kDelegateBytes[] = "target-delegate";
// The child creates a section of this name itself, so that CloseKind::kShellCounters has something
// to close.
constexpr wchar_t kPlantedSection[] = L"windows_shell_global_counters";

// What a lowering child found, one bit each; all set when it behaved.
enum ChildFinding : DWORD {
  // The position of each bit is also the index of its text in kFindingNames, so a new finding
  // needs the next bit, a text at the same place and a higher kFindingCount.
  kStartedInStateNone = 1 << 0,
  kInitMovedToInitCalled = 1 << 1,
  kEventOpenedBefore = 1 << 2,
  kEventRefusedAfter = 1 << 3,
  kEndedLowered = 1 << 4,
  kDelegateDataMatches = 1 << 5,
  kExportSaysSandboxed = 1 << 6,
  kPlantedSectionClosed = 1 << 7,
  kOtherSectionKept = 1 << 8,
  kCsrssStillConnected = 1 << 9,
  kNoLongerImpersonating = 1 << 10,
  kProcessTokenLowIntegrity = 1 << 11,
  kNoForeignHandleAtStart = 1 << 12,
};
constexpr DWORD kFindingCount = 13;
// With 13 findings this is 0x1FFF, bits 0 to 12.
constexpr DWORD kAllFindings = (1u << kFindingCount) - 1;
// Lies above the finding bits and marks an exit code as a report. Without it, 7006, which is
// 0x1B5E and fits in 13 bits, would read as a set of findings.
constexpr DWORD kFindingsTag = 0x10000;
constexpr const char* kFindingNames[kFindingCount] = {"started in state none",
                                                      "Init moved to init called",
                                                      "event opened before",
                                                      "event refused after",
                                                      "ended lowered",
                                                      "delegate data matches",
                                                      "export says sandboxed",
                                                      "planted section closed",
                                                      "other section kept",
                                                      "CSRSS still connected",
                                                      "no longer impersonating",
                                                      "process token at low integrity",
                                                      "no foreign process handle at start"};

// ERROR receives 0 when the event opens, so the caller can tell a refusal from a missing name.
bool CanOpenEvent(const std::wstring& name, DWORD* error) {
  ScopedHandle event(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()));
  *error = event.is_valid() ? 0 : ::GetLastError();
  return event.is_valid();
}

bool HandleIsOpen(HANDLE handle) {
  DWORD flags = 0;
  // Fails for a value that is not an open handle, which is what makes it a test for closed ones.
  return ::GetHandleInformation(handle, &flags);
}

bool TokenIsLowIntegrity(HANDLE token) {
  std::optional<std::vector<uint8_t>> info = GetTokenInfo(token, TokenIntegrityLevel);
  if (!info) return false;
  base::win::ScopedLocalAlloc<wchar_t*> text;
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(info->data());
  if (!::ConvertSidToStringSidW(label->Label.Sid, text.Receive())) return false;
  // S-1-16-4096 is the SID of the low mandatory level; the text is compared because it is the same
  // form the level is set with.
  return std::wstring(text.Get()) == L"S-1-16-4096";
}

bool ProcessTokenIsLowIntegrity() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  return TokenIsLowIntegrity(token.Get());
}

// Wine accepts a new integrity level on a token but keeps none: it can only
// be read back where the system keeps labels.
bool SystemKeepsIntegrityLabels() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, &raw)) return false;
  ScopedHandle own(raw);
  HANDLE raw_copy = nullptr;
  // The label is tried on a copy, so the integrity level of the test program itself stays as it
  // was.
  if (!::DuplicateTokenEx(own.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                          &raw_copy)) {
    return false;
  }
  ScopedHandle copy(raw_copy);
  base::win::ScopedLocalAlloc<PSID> sid;
  if (!::ConvertStringSidToSidW(L"S-1-16-4096", sid.Receive())) return false;
  TOKEN_MANDATORY_LABEL label = {{sid.Get(), SE_GROUP_INTEGRITY}};
  const bool set = ::SetTokenInformation(copy.Get(), TokenIntegrityLevel, &label,
                                         sizeof(label) + ::GetLengthSid(sid.Get()));
  // A successful set proves nothing alone, so the level is read back from the copy.
  return set && TokenIsLowIntegrity(copy.Get());
}

// Lowers itself through the interface as the main library would.
int RunLoweringChild(const std::wstring& event_name) {
  TargetServices* target = TargetServicesImpl::GetInstance();
  DWORD found = 0;
  // Taken before the child opens anything itself, so a hit can only be something it was started
  // with. A failed listing leaves the bit clear, as a found handle does.
  const std::optional<std::vector<uint32_t>> foreign = FindForeignProcessHandles();
  if (foreign && foreign->empty()) found |= kNoForeignHandleAtStart;
  // Has to be read before Init, which moves the state on.
  if (target->State() == ProcessStateValue::kNone) found |= kStartedInStateNone;
  if (target->Init() == kOk && target->State() == ProcessStateValue::kInitCalled)
    found |= kInitMovedToInitCalled;
  const DelegateData* data = target->GetDelegateData();
  if (data && data->size == sizeof(kDelegateBytes) &&
      std::memcmp(data->data, kDelegateBytes, sizeof(kDelegateBytes)) == 0) {
    found |= kDelegateDataMatches;
  }
  using IsSandboxedFn = bool (*)();
  // Looked up in the running program by name, which also shows that the function is really
  // exported and not merely linked in.
  auto exported = reinterpret_cast<IsSandboxedFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  if (exported && exported()) found |= kExportSaysSandboxed;

  // Both sections are made before lowering, since they must already be open when the closer runs.
  ScopedHandle planted(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                            kPlantedSection));
  // Differs from the planted section in its name, so its survival shows that the closer picks
  // handles by name and does not close sections at large.
  ScopedHandle other(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                          (event_name + L"_counters").c_str()));
  DWORD error = 0;
  // Without this first success, the refusal after lowering could just as well come from an event
  // that was never open to the child.
  if (CanOpenEvent(event_name, &error)) found |= kEventOpenedBefore;

  // Returns only when the whole sequence succeeded. A failing step ends the process here with its
  // own code, which carries no kFindingsTag, and the findings so far are lost.
  target->LowerPrivileges();

  // Only access denied counts: a missing event would also fail to open but would say nothing about
  // the token.
  if (!CanOpenEvent(event_name, &error) && error == ERROR_ACCESS_DENIED)
    found |= kEventRefusedAfter;
  if (target->State() == ProcessStateValue::kLowered) found |= kEndedLowered;
  // The closer took the planted handle's value; nothing else may close it.
  if (!HandleIsOpen(planted.Get())) found |= kPlantedSectionClosed;
  (void)planted.Take();
  // Checked by handle value, without opening the section again, because the lowered token might be
  // refused that.
  if (HandleIsOpen(other.Get())) found |= kOtherSectionKept;
  // Stays true because the policy asks only for the shell counters to be closed, so the closer
  // should report no closed ports.
  if (g_target_state.csrss_connected.load()) found |= kCsrssStillConnected;
  HANDLE thread_token = nullptr;
  // ERROR_NO_TOKEN means the thread has no token of its own. Any other error leaves the bit clear,
  // since it would not prove that impersonation ended.
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token) &&
      ::GetLastError() == ERROR_NO_TOKEN) {
    found |= kNoLongerImpersonating;
  }
  ScopedHandle thread_token_owner(thread_token);
  // Reads the process token and not the thread's, as the delayed level is set on the former.
  if (ProcessTokenIsLowIntegrity()) found |= kProcessTokenLowIntegrity;
  return static_cast<int>(kFindingsTag | found);
}

// Calls every slot by its index, as a caller built by another compiler does.
int RunSlotsChild() {
  void* target = TargetServicesImpl::GetInstance();
  // An object with virtual methods starts with the pointer to its table, and the first argument of
  // each slot is the object. The indexes follow the order Init, GetDelegateData, LowerPrivileges,
  // State, so reordering the interface breaks this child.
  void** table = *reinterpret_cast<void***>(target);
  using InitFn = SandboxResult (*)(void*);
  using DelegateFn = const DelegateData* (*)(void*);
  using LowerFn = void (*)(void*);
  using StateFn = ProcessStateValue (*)(void*);
  // Uses four bits of its own, 1, 2, 4 and 8, which have nothing to do with ChildFinding.
  DWORD found = 0;
  if (reinterpret_cast<InitFn>(table[0])(target) == kOk) found |= 1;
  const DelegateData* data = reinterpret_cast<DelegateFn>(table[1])(target);
  if (data && data->size == sizeof(kDelegateBytes)) found |= 2;
  // Slot 3 is called before slot 2, because the state after Init is gone once the child has
  // lowered itself.
  if (reinterpret_cast<StateFn>(table[3])(target) == ProcessStateValue::kInitCalled) found |= 4;
  reinterpret_cast<LowerFn>(table[2])(target);
  if (reinterpret_cast<StateFn>(table[3])(target) == ProcessStateValue::kLowered) found |= 8;
  return static_cast<int>(kFindingsTag | found);
}

// Returns 0 only if lowering went through, so a test that expects a failure code cannot pass by
// accident.
int RunLoweringWithoutChecks() {
  TargetServicesImpl::GetInstance()->Init();
  TargetServicesImpl::GetInstance()->LowerPrivileges();
  return 0;
}

// Hands the target services to the stand-in main library, as the loader
// does in a sandboxed child of the real executable.
int RunStandInChild() {
  const std::wstring library = (testing_support::BinDir() / L"strata.dll").native();
  HMODULE strata = ::LoadLibraryW(library.c_str());
  // The codes 3 and 4 tell a library that did not load from one without the entry point; the test
  // expects 0.
  if (!strata) return 3;
  using EntryFn = int (*)(HINSTANCE, SandboxInterfaces*, int64_t, int64_t, int64_t);
  auto entry =
      reinterpret_cast<EntryFn>(reinterpret_cast<void*>(::GetProcAddress(strata, "StrataMain")));
  if (!entry) return 4;
  SandboxInterfaces interfaces;
  // The pointer goes to the static instance, which outlives the call.
  interfaces.target_services = TargetServicesImpl::GetInstance();
  return entry(::GetModuleHandleW(nullptr), &interfaces, 1, 0, 0);
}

int RunChild(const std::wstring& arguments) {
  const size_t space = arguments.find(L' ');
  // Without a space this takes the whole text. An argument of "lower Local\\x" gives the mode
  // "lower" and the rest "Local\\x"; further spaces stay in the rest.
  const std::wstring mode = arguments.substr(0, space);
  const std::wstring rest = space == std::wstring::npos ? L"" : arguments.substr(space + 1);
  if (mode == L"lower") return RunLoweringChild(rest);
  if (mode == L"slots") return RunSlotsChild();
  if (mode == L"lower-only") return RunLoweringWithoutChecks();
  if (mode == L"standin") return RunStandInChild();
  // What the broker wrote is replaced by a value the child cannot apply.
  if (mode == L"bad-integrity-level") {
    // Changed inside the child after it started, so the broker's own checks of a policy are not
    // involved and the failure arises in the child's lowering.
    g_delayed_integrity_level = 99;
    return RunLoweringWithoutChecks();
  }
  if (mode == L"bad-mitigations") {
    // The bit 1 << 40 makes the delayed set nonzero, so the step runs and has to fail with 7011.
    g_delayed_mitigations = MitigationSet{1} << 40;
    return RunLoweringWithoutChecks();
  }
  if (mode == L"delegate-before-init") {
    TargetServicesImpl::GetInstance()->GetDelegateData();
    // Reached only if GetDelegateData returned, which the test then sees as exit code 1.
    return 1;
  }
  // An unknown mode gets a code that no test expects.
  return 2;
}

class TargetServicesChildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(broker_.Init(new InlineDelegate()), kOk); }

  // Each call makes a new policy, and the tests use one for each child. The first token level,
  // which is the wider one, serves the child until it lowers itself; USER_LOCKDOWN is what remains
  // afterwards.
  LaunchPolicy* LockdownPolicy() {
    LaunchPolicy* policy = broker_.NewPolicy();
    EXPECT_EQ(policy->Config()->SetTokenLevels(USER_RESTRICTED_SAME_ACCESS, USER_LOCKDOWN), kOk);
    EXPECT_EQ(policy->Config()->SetJobLevel(JobLevel::kLockdown, 0), kOk);
    return policy;
  }

  // Spawns this program as a child in MODE under POLICY, runs it to its end
  // and returns its exit code.
  DWORD RunChildToEnd(const std::wstring& mode, LaunchPolicy* policy) {
    // The program's path is quoted because it may contain spaces. The mode follows the switch
    // directly, and its arguments come after a space.
    const std::wstring command_line = L"\"" + SelfPath() + L"\" " + kChildSwitch + mode;
    test::Spawned spawned;
    // The result is read on the next line, so the callback must have filled it before this call
    // returns.
    broker_.SpawnTargetAsync(command_line.c_str(), policy, new test::KeepSpawn(&spawned));
    EXPECT_EQ(spawned.result, kOk);
    if (spawned.result != kOk) return 0;
    ::ResumeThread(spawned.thread.Get());
    // A child that hangs fails this expectation and then shows up with STILL_ACTIVE, 259, as its
    // exit code.
    EXPECT_EQ(::WaitForSingleObject(spawned.process.Get(), kWait), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ::GetExitCodeProcess(spawned.process.Get(), &exit_code);
    return exit_code;
  }

  BrokerServicesImpl broker_;
};

std::string MissingFindings(DWORD exit_code) {
  // Anything outside the 13 finding bits must be exactly the tag. An exit code of 7006 has no tag
  // and is reported as a number, not as a list of findings.
  if ((exit_code & ~kAllFindings) != kFindingsTag) return "exit code " + std::to_string(exit_code);
  std::string missing;
  for (DWORD bit = 0; bit < kFindingCount; ++bit) {
    // For 0x11FFE only bit 0 is missing, which gives "started in state none; ". A full report
    // gives an empty text.
    if (!(exit_code & (1u << bit))) missing += std::string(kFindingNames[bit]) + "; ";
  }
  return missing;
}

// An event every group may open: only a lowered token, whose groups are all
// deny-only, is refused.
ScopedHandle CreateEventForEveryone(const std::wstring& name) {
  base::win::ScopedSecurityDescriptor descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                              descriptor.Receive(), nullptr)) {
    // The empty handle is caught by the callers, which assert that it is valid before a child is
    // started.
    return ScopedHandle();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.Get(), FALSE};
  // Manual reset and not signalled: the children of these tests need it only for opening.
  return ScopedHandle(::CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
}

TEST_F(TargetServicesChildTest, LockdownChildLowersItselfStepByStep) {
  // The process id keeps test programs that run at the same time from sharing an event.
  const std::wstring event_name =
      L"Local\\orvane_target_test_" + std::to_wstring(::GetCurrentProcessId());
  // Held until the end of the test, since the name goes away with the last handle and the child
  // has to open it before and after lowering.
  ScopedHandle event = CreateEventForEveryone(event_name);
  ASSERT_TRUE(event.is_valid());

  LaunchPolicy* policy = LockdownPolicy();
  policy->Config()->AddHandleToClose(CloseKind::kShellCounters);
  // The low level goes through the delayed setting, so it is the child and not the broker that has
  // to apply it.
  policy->Config()->SetPostStartIntegrityLevel(IL_LOW);
  policy->AddDelegateData(reinterpret_cast<const uint8_t*>(kDelegateBytes), sizeof(kDelegateBytes));
  const DWORD exit_code = RunChildToEnd(L"lower " + event_name, policy);
  // Where labels are kept, the delayed level must have reached the process token.
  const DWORD needed =
      SystemKeepsIntegrityLabels() ? kAllFindings : kAllFindings & ~kProcessTokenLowIntegrity;
  // Checks the tag apart from the bits, so that a child that ended early is not taken for one with
  // missing findings.
  EXPECT_EQ(exit_code & ~kAllFindings, kFindingsTag) << exit_code;
  // Bits that are not needed here are filled in for the message, so it names only findings that
  // really count.
  EXPECT_EQ(exit_code & needed, needed) << MissingFindings(exit_code | (kAllFindings & ~needed));
}

TEST_F(TargetServicesChildTest, DelegateDataBeforeInitEndsTheChildThroughTheFatalPath) {
  LaunchPolicy* policy = LockdownPolicy();
  // Real data is supplied, so the missing Init is the one thing that can keep the child from
  // getting it.
  policy->AddDelegateData(reinterpret_cast<const uint8_t*>(kDelegateBytes), sizeof(kDelegateBytes));
  // 0x80000003 is the breakpoint status, with which the failed CHECK ends the process. Had the
  // call returned, the code would be 1.
  EXPECT_EQ(RunChildToEnd(L"delegate-before-init", policy), 0x80000003u);
}

TEST_F(TargetServicesChildTest, StandInMainLibraryPlaysTheSandboxedChild) {
  testing_support::ScopedTempDir temp;
  const std::wstring record = (temp.path() / L"child.record").native();
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
  const std::wstring event_name = L"Local\\orvane_standin_test_" + suffix;
  const std::wstring wait_name = event_name + L"_wait";
  const std::wstring pipe_name = L"\\\\.\\pipe\\orvane_standin_test_" + suffix;
  const std::wstring written = (temp.path() / L"written.txt").native();
  ScopedHandle event = CreateEventForEveryone(event_name);
  // Created signalled, so a child that manages to open it has its wait met at once. Unlike the
  // other event it has the default security, not one that admits everyone.
  ScopedHandle wait(::CreateEventW(nullptr, TRUE, TRUE, wait_name.c_str()));
  OneMessagePipe pipe(pipe_name);
  ASSERT_TRUE(event.is_valid() && wait.is_valid() && pipe.is_valid());
  LaunchPolicy* policy = LockdownPolicy();
  // Two bytes without a terminator; the second has its top bit set, so the record "01fe" also
  // shows that bytes are not sign-extended when written out.
  policy->AddDelegateData(reinterpret_cast<const uint8_t*>("\x01\xfe"), 2);
  // Whether the opens go to the system or through the broker, the rules let them.
  ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kAnyAccess,
                                          (temp.path().native() + L"\\*").c_str()),
            kOk);
  ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kAnyAccess,
                                          (L"\\??\\pipe\\orvane_standin_test_" + suffix).c_str()),
            kOk);
  // Only the first word selects the child's mode. The paths in the temporary directory are quoted
  // because they may contain spaces.
  EXPECT_EQ(
      RunChildToEnd(L"standin --standin-sandbox-log=\"" + record + L"\" --standin-sandbox-event=" +
                        event_name + L" --standin-sandbox-wait=" + wait_name +
                        L" --standin-sandbox-process-token --standin-sandbox-write-file=\"" +
                        written + L"\" --standin-sandbox-pipe=" + pipe_name,
                    policy),
      0u);
  const std::string lines = testing_support::ReadFileToString(record);
  // Compares the part before the token line exactly, because that line has two accepted forms. The
  // 5 in the last line is ERROR_ACCESS_DENIED.
  EXPECT_EQ(lines.substr(0, lines.find("process_token=")),
            "child exported=1 state=0\n"
            "init=0 state=1\n"
            "delegate=01fe\n"
            "event_before=opened\n"
            "lowered state=3\n"
            "event_after=refused:5\n");
  // The system may refuse the token and the broker give it instead; either
  // way the answer is recorded.
  EXPECT_TRUE(lines.find("process_token=opened\n") != std::string::npos ||
              lines.find("process_token=refused:5\n") != std::string::npos)
      << lines;
  // Searched as one piece, so the three results must follow each other in this order.
  EXPECT_NE(lines.find("write_file=written\npipe=written\nwait=signalled\n"), std::string::npos)
      << lines;
  // Read back by the broker, which shows that the data reached the real file and not only that the
  // child believed it had written.
  EXPECT_EQ(testing_support::ReadFileToString(written), "written by a sandboxed child\n");
  EXPECT_EQ(pipe.Message(), "written by a sandboxed child\n");
  // The lowered child's open was made by its broker, this process.
  EXPECT_EQ(pipe.ClientProcessId(), ::GetCurrentProcessId());

  // A record of its own, so the lines of the first child cannot be mistaken for those of this one.
  const std::wstring early = (temp.path() / L"early.record").native();
  EXPECT_EQ(RunChildToEnd(L"standin --standin-sandbox-delegate-before-init "
                          L"--standin-sandbox-log=\"" +
                              early + L"\"",
                          LockdownPolicy()),
            0x80000003u);
  // The record stops after its first line: the child ended before it could write a result for Init
  // or the delegate data.
  EXPECT_EQ(testing_support::ReadFileToString(early), "child exported=1 state=0\n");
}

// The real executable in the browser role, with the stand-in beside it.
TEST(TargetServicesTest, BrowserIsNotSandboxedAndGetsNoTargetServices) {
  testing_support::ScopedTempDir temp;
  const std::filesystem::path bin = testing_support::BinDir();
  for (const wchar_t* file : {L"orvane-browser.exe", L"strata.dll", L"strata_elf.dll"})
    std::filesystem::copy_file(bin / file, temp.path() / file);
  const std::filesystem::path record = temp.path() / L"browser.record";
  testing_support::ScopedEnvironmentVariable log(L"ORVANE_STANDIN_SANDBOX_LOG", record.native());
  const auto result = testing_support::RunProcess(
      L"\"" + (temp.path() / L"orvane-browser.exe").native() + L"\" --no-pre-read-main-dll");
  // Checked first because the exit code and the record mean nothing for a browser that never ran
  // or had to be stopped.
  ASSERT_TRUE(result && !result->timed_out);
  EXPECT_EQ(result->exit_code, 0u);
  // Both answers are 0: the export denies being sandboxed, and no target services were handed
  // over.
  EXPECT_EQ(testing_support::ReadFileToString(record), "probe exported=0 target=0\n");
}

TEST(TargetServicesTest, OutsideASandboxedChildThereIsNoTargetAndNoDelegateData) {
  using IsSandboxedFn = bool (*)();
  auto exported = reinterpret_cast<IsSandboxedFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  ASSERT_NE(exported, nullptr);
  EXPECT_FALSE(exported());
  TargetServices* target = TargetServicesImpl::GetInstance();
  // Needed even here, as GetDelegateData would otherwise end the test program. The instance is
  // shared by the whole process, so its state stays advanced for later tests.
  EXPECT_EQ(target->Init(), kOk);
  // No broker wrote the variables of this process, so there is no delegate data to point at and
  // the answer is null, not an empty block.
  EXPECT_EQ(target->GetDelegateData(), nullptr);
}

TEST_F(TargetServicesChildTest, ChildThatCannotApplyItsConfigurationEndsWithTheCode) {
  // The numbers are written out instead of the enum names, so a changed value in TargetExitCode
  // fails here.
  EXPECT_EQ(RunChildToEnd(L"bad-integrity-level", LockdownPolicy()), 7006u);
  EXPECT_EQ(RunChildToEnd(L"bad-mitigations", LockdownPolicy()), 7011u);
}

// A handle to the broker, or to one of its threads, handed down to the child
// (as Wine would hand the broker's own standard handles): the child does
// not lower itself with it.
TEST_F(TargetServicesChildTest, ChildHoldingAHandleToAnotherProcessEndsAtLowering) {
  for (const bool thread : {false, true}) {
    HANDLE raw = nullptr;
    // GetCurrentProcess and GetCurrentThread return pseudo handles, which would mean the child
    // itself once used there. Duplicating makes a real handle to this process or thread, and TRUE
    // makes it inheritable.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(),
                                  thread ? ::GetCurrentThread() : ::GetCurrentProcess(),
                                  ::GetCurrentProcess(), &raw, 0, TRUE, DUPLICATE_SAME_ACCESS));
    ScopedHandle shared(raw);
    LaunchPolicy* policy = LockdownPolicy();
    // The handle must stay open until the child has been spawned; it is closed at the end of the
    // loop's round.
    policy->ShareHandle(shared.Get());
    // The failure message shows 0 for the process handle and 1 for the thread handle.
    EXPECT_EQ(RunChildToEnd(L"lower-only", policy), kExitForeignProcessHandle) << thread;
  }
}

TEST_F(TargetServicesChildTest, SlotsAsTheMainLibraryCallsThem) {
  LaunchPolicy* policy = LockdownPolicy();
  policy->AddDelegateData(reinterpret_cast<const uint8_t*>(kDelegateBytes), sizeof(kDelegateBytes));
  // All four slot checks together give 0x1000F.
  EXPECT_EQ(RunChildToEnd(L"slots", policy), kFindingsTag | 0xF);
}

// The lowering sequence over recorded calls: which steps run, in which
// order, and which exit code each failure ends the process with.
class RecordingSystem final : public LoweringSystem {
 public:
  bool SetProcessIntegrityLevel(uint32_t level) override {
    // The level is recorded with the name, so a test sees the value that was passed on as well as
    // the call.
    return Step("integrity:" + std::to_string(level));
  }
  bool RevertToSelf() override { return Step("revert"); }
  bool FlushCachedRegistryHandles() override { return Step("flush"); }
  bool DisablePredefinedRegistryCache() override { return Step("predefined"); }
  bool WarmUpLocaleData() override { return Step("locale"); }
  // The port result is written even when the step then fails, which lets a test show that the
  // caller ignores it in that case.
  bool CloseHandles(const HandleCloserSettings&, bool* ports_closed) override {
    *ports_closed = close_ports;
    return Step("close");
  }
  bool ApplyMitigations(MitigationSet current, MitigationSet flags) override {
    // The order is current set, then new flags, so swapped arguments change the text.
    return Step("mitigations:" + std::to_string(current) + "+" + std::to_string(flags));
  }
  bool HoldsNoForeignProcessHandles() override { return Step("foreign"); }
  // Returns, unlike the real one, so going on after a failure would show up as further recorded
  // calls.
  void Terminate(DWORD code) override { exit_code = code; }

  // Holds a step name without its values, such as "mitigations".
  std::string failing;
  bool close_ports = false;
  std::string calls;
  DWORD exit_code = 0;

 private:
  bool Step(const std::string& name) {
    calls += name + " ";
    // Cuts the values off before comparing: "integrity:4" is matched as "integrity", and a name
    // without a colon is compared whole.
    return name.substr(0, name.find(':')) != failing;
  }
};

TEST(LowerPrivilegesTest, PlainConfigurationOnlyRevertsFlushesWarmsUpAndCloses) {
  LoweringConfig config;
  config.handle_closer.enabled = 1;
  TargetState state;
  state.process_state.Advance(ProcessStateValue::kInitCalled);
  RecordingSystem system;
  LowerPrivilegesWith(config, state, system);
  // The integrity and mitigation steps are absent because the config keeps IL_DEFAULT and an empty
  // set, which mean that nothing was asked for.
  EXPECT_EQ(system.calls, "revert flush predefined locale foreign close ");
  EXPECT_EQ(system.exit_code, 0u);
  EXPECT_EQ(state.process_state.value(), ProcessStateValue::kLowered);
  // The closer ran but reported no closed ports, so the stored value is true.
  EXPECT_TRUE(state.csrss_connected.load());
}

TEST(LowerPrivilegesTest, FullConfigurationRunsEveryStepAndDisconnectsCsrss) {
  LoweringConfig config;
  config.delayed_integrity_level = IL_LOW;
  config.delayed_mitigations = kStrictHandles;
  // The starting set differs from the delayed one, so the record shows which of them is passed as
  // the current set.
  config.starting_mitigations = kBottomUpRandomisation;
  config.handle_closer.enabled = 1;
  TargetState state;
  RecordingSystem system;
  // Has the closer report that the ports went, which is the case in which CSRSS counts as
  // disconnected.
  system.close_ports = true;
  LowerPrivilegesWith(config, state, system);
  EXPECT_EQ(system.calls,
            "integrity:4 revert flush predefined locale foreign close mitigations:64+256 ");
  // The state was never moved to kInitCalled here: the sequence advances it but does not check
  // that Init ran.
  EXPECT_EQ(state.process_state.value(), ProcessStateValue::kLowered);
  EXPECT_FALSE(state.csrss_connected.load());
}

TEST(LowerPrivilegesTest, EachFailureEndsTheProcessWithItsCode) {
  struct Case {
    const char* failing;
    DWORD exit_code;
    ProcessStateValue state;  // where the child stopped
  };
  // The cases follow the order of the sequence. Only the integrity step comes before the state
  // moves, so it alone leaves kInitCalled behind.
  const Case cases[] = {
      {"integrity", kExitIntegrityLevelFailed, ProcessStateValue::kInitCalled},
      {"revert", kExitRevertToSelfFailed, ProcessStateValue::kRevertedToSelf},
      {"flush", kExitRegistryFlushFailed, ProcessStateValue::kRevertedToSelf},
      {"predefined", kExitPredefinedCacheFailed, ProcessStateValue::kRevertedToSelf},
      {"locale", kExitLocaleWarmUpFailed, ProcessStateValue::kRevertedToSelf},
      {"foreign", kExitForeignProcessHandle, ProcessStateValue::kRevertedToSelf},
      {"close", kExitHandleCloserFailed, ProcessStateValue::kRevertedToSelf},
      {"mitigations", kExitMitigationsFailed, ProcessStateValue::kRevertedToSelf},
  };
  for (const Case& c : cases) {
    LoweringConfig config;
    // Any level other than IL_DEFAULT would do. It and the delayed mitigations are set so that no
    // step is skipped and each can be the failing one.
    config.delayed_integrity_level = IL_UNTRUSTED;
    config.delayed_mitigations = kStrictHandles;
    config.handle_closer.enabled = 1;
    TargetState state;
    state.process_state.Advance(ProcessStateValue::kInitCalled);
    RecordingSystem system;
    system.failing = c.failing;
    // With the ports reported closed, the CSRSS flag turns false as soon as the sequence gets past
    // the closer.
    system.close_ports = true;
    LowerPrivilegesWith(config, state, system);
    EXPECT_EQ(system.exit_code, c.exit_code) << c.failing;
    EXPECT_EQ(state.process_state.value(), c.state) << c.failing;
    // Nothing runs after the failing step.
    const std::string last =
        system.calls.substr(system.calls.rfind(' ', system.calls.size() - 2) + 1);
    // The search for the last call starts before the trailing space: "integrity:0 revert " gives
    // "revert ". With a single call nothing is found, and adding 1 to npos gives 0, the start of
    // the text. Cutting at a colon or space leaves the bare name.
    EXPECT_EQ(last.substr(0, last.find_first_of(": ")), c.failing) << system.calls;
    // Only the mitigations fail after the flag has been stored. When the closer itself fails, the
    // flag must still be true although the ports were reported closed.
    EXPECT_TRUE(state.csrss_connected.load() || std::string(c.failing) == "mitigations")
        << c.failing;
  }
}

TEST(LowerPrivilegesTest, MitigationsOutsideThePostStartSetAreRefused) {
  // Uses the real calls, but the set holds flags outside kValidAfterStart, so it is refused before
  // anything is applied to the test program.
  EXPECT_FALSE(SystemLoweringCalls().ApplyMitigations(0, kNotValidBeforeStart | ~kValidAfterStart));
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv) {
  // The broker starts this same program again with kChildSwitch, and RunChild then takes the place
  // of the tests.
  return sandbox::test::TestsOrChildMain(argc, argv, sandbox::kChildSwitch, sandbox::RunChild);
}
