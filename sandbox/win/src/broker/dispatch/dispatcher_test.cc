// The dispatcher tree and the broker's checks of file requests, in one
// process: which calls are served, which interceptions are asked for, and
// which names, options and rename records are refused.
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/dispatch/filesystem_actions.h"
#include "sandbox/win/src/broker/dispatch/section_dispatcher.h"
#include "sandbox/win/src/broker/dispatch/top_level_dispatcher.h"
#include "sandbox/win/src/common/crosscall_params.h"
#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/config/config_base.h"
#include "sandbox/win/src/config/filesystem_policy.h"
#include "sandbox/win/src/config/process_mitigations.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

// One letter per parameter type keeps the signature tables below readable: {S, U, B} is a wide
// string, a 32-bit value and an in-out buffer, in that order.
constexpr ParamType S = kWideStringParam, U = kUint32Param, P = kPointerParam, B = kInOutParam;

// A name is refused when it holds a NUL or when a whole component is "..", with both slash and
// backslash ending a component. Dots that are only part of a component pass, as in "..file",
// "file.." and "...". An empty name passes too, since it has neither.
TEST(FilesystemPolicyTest, NamesWithNulOrParentComponentsAreNotBrokered) {
  const struct {
    // Held as a std::wstring so that a NUL can sit inside the name. Those cases give their length,
    // 20 and 12 characters, because construction from a plain literal would stop at the NUL and
    // test a harmless shorter name.
    std::wstring name;
    bool brokerable;
  } kCases[] = {
      {L"\\??\\c:\\dir\\file.txt", true},
      {L"\\??\\c:\\dir\\..file", true},
      {L"\\??\\c:\\dir\\file..", true},
      {L"\\??\\c:\\dir\\...", true},
      {L"", true},
      {L"\\??\\c:\\dir\\..\\secret", false},
      {L"\\??\\c:\\dir\\..", false},
      {L"..\\c:\\dir", false},
      {L"\\??\\c:\\dir/../secret", false},
      {L"..", false},
      {std::wstring(L"\\??\\c:\\dir\\file\0.txt", 20), false},
      {std::wstring(L"\\??\\c:\\dir\\\0", 12), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsBrokerableName(c.name), c.brokerable) << c.name.size();
}

// The pipe prefix is matched without regard to case and includes the backslash after "pipe", so
// "pipex" does not count. The Win32 spelling with "\\.\" does not count either.
TEST(FilesystemPolicyTest, PipeNamesAndFinalPaths) {
  EXPECT_TRUE(IsPipeName(L"\\??\\pipe\\x"));
  EXPECT_TRUE(IsPipeName(L"\\??\\PiPe\\x"));
  EXPECT_FALSE(IsPipeName(L"\\??\\pipex"));
  EXPECT_FALSE(IsPipeName(L"\\\\.\\pipe\\x"));

  EXPECT_EQ(NtNameOfFinalPath(L"\\\\?\\C:\\dir\\file"), L"\\??\\C:\\dir\\file");
  EXPECT_EQ(NtNameOfFinalPath(L"\\\\?\\z:\\"), L"\\??\\z:\\");
  EXPECT_EQ(NtNameOfFinalPath(L"\\\\?\\UNC\\server\\share\\f"), L"\\??\\UNC\\server\\share\\f");
  for (const wchar_t* other :
       {L"C:\\dir\\file", L"\\\\?\\C:", L"\\\\?\\1:\\x", L"\\Device\\HarddiskVolume1\\f", L""}) {
    EXPECT_EQ(NtNameOfFinalPath(other), std::nullopt) << other;
  }
}

TEST(FilesystemPolicyTest, LastComponentSplits) {
  std::wstring parent, leaf;
  // The split is at the last backslash, which goes to neither half. Both halves must be non-empty:
  // "\new.txt" would leave an empty parent, and a name ending in a backslash an empty leaf.
  ASSERT_TRUE(SplitLastComponent(L"\\??\\c:\\dir\\new.txt", &parent, &leaf));
  EXPECT_EQ(parent, L"\\??\\c:\\dir");
  EXPECT_EQ(leaf, L"new.txt");
  for (const wchar_t* refused : {L"new.txt", L"\\new.txt", L"\\??\\c:\\dir\\", L""})
    EXPECT_FALSE(SplitLastComponent(refused, &parent, &leaf)) << refused;
}

TEST(FilesystemPolicyTest, CreateOptionsAndTheOpenOnlyFlag) {
  EXPECT_TRUE(AreFileOptionsAllowed(0x00000060));
  // This value is the low 24 bits without 0x2000, so it sets every permitted bit at once. The
  // refusals below then try the one excluded bit and two bits above the range.
  EXPECT_TRUE(AreFileOptionsAllowed(0x00FFDFFF));
  EXPECT_FALSE(AreFileOptionsAllowed(0x00002000));  // by file id
  EXPECT_FALSE(AreFileOptionsAllowed(0x01000000));
  EXPECT_FALSE(AreFileOptionsAllowed(0x80000000));

  // For a create call the flag is 1 only when the disposition is plain open; the other values
  // tried can create or replace a file and give 0. Open and rename calls ignore the disposition: 5
  // gives 0 for a create but 1 for an open.
  EXPECT_EQ(OpenOnlyFlag(IpcTag::kNtCreateFile, kFileOpenDisposition), 1u);
  for (uint32_t disposition : {0u, 2u, 3u, 4u, 5u})
    EXPECT_EQ(OpenOnlyFlag(IpcTag::kNtCreateFile, disposition), 0u) << disposition;
  EXPECT_EQ(OpenOnlyFlag(IpcTag::kNtOpenFile, 5), 1u);
  EXPECT_EQ(OpenOnlyFlag(IpcTag::kNtSetInfoRename, 0), 1u);
}

// A FILE_RENAME_INFORMATION record as the child sends it.
std::vector<uint8_t> RenameRecord(const std::wstring& name, uint64_t root = 0,
                                  std::optional<uint32_t> name_length = std::nullopt,
                                  size_t extra = 0) {
  // The record is a 20-byte header followed by the name, without a terminator, and any extra
  // bytes. The 18-character target used below takes 36 bytes, so its record is 56 bytes long.
  // Bytes not written here stay zero.
  std::vector<uint8_t> record(20 + name.size() * 2 + extra);
  std::memcpy(record.data() + 8, &root, sizeof(root));
  // The stated length can be set apart from the bytes really copied, which lets a test build a
  // record that lies about its own name.
  const uint32_t length = name_length.value_or(static_cast<uint32_t>(name.size() * 2));
  std::memcpy(record.data() + 16, &length, sizeof(length));
  std::memcpy(record.data() + 20, name.data(), name.size() * 2);
  return record;
}

TEST(FilesystemPolicyTest, RenameRecordsAreCheckedBeforeUse) {
  const std::wstring target = L"\\??\\c:\\dir\\new.txt";
  const std::vector<uint8_t> good = RenameRecord(target);
  const uint32_t size = static_cast<uint32_t>(good.size());
  // The arguments are the buffer, its real size, the length the caller claims and the information
  // class. The two sizes have to agree, and the class has to be 10.
  EXPECT_EQ(RenameTargetName(good.data(), good.size(), size, 10), target);
  // Trailing room after the name is allowed.
  const std::vector<uint8_t> roomy = RenameRecord(target, 0, std::nullopt, 6);
  // The name ends where its stated length says, not at the end of the record: 36 of the 42 bytes
  // after the header are used, and the result equals the target without the padding.
  EXPECT_EQ(RenameTargetName(roomy.data(), roomy.size(), static_cast<uint32_t>(roomy.size()), 10),
            target);

  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    std::optional<uint32_t> length;  // default: the record's size
    uint32_t info_class = 10;
  };
  // Most entries start from the good 56-byte record and spoil one thing. A claimed length of 54 or
  // 58 disagrees with the buffer. A name length of 6 covers three characters, fewer than the
  // prefix needs, and 56 exceeds the 36 bytes present. The huge length guards against overflow:
  // 0xFFFFFFF0 plus the 20-byte header wraps to 4 in 32 bits and would then seem to fit.
  const Case kRefused[] = {
      {"another class", good, std::nullopt, 11},
      {"length differs from the buffer", good, size - 2},
      {"length beyond the buffer", good, size + 2},
      {"root directory", RenameRecord(target, 0x44), std::nullopt, 10},
      {"name not under \\??\\", RenameRecord(L"c:\\dir\\new.txt"), std::nullopt, 10},
      {"name too short", RenameRecord(L"\\??\\x", 0, 6), std::nullopt, 10},
      {"name longer than the record", RenameRecord(target, 0, size), std::nullopt, 10},
      {"name length odd", RenameRecord(target, 0, static_cast<uint32_t>(target.size() * 2 - 1)),
       std::nullopt, 10},
      {"name length huge", RenameRecord(target, 0, 0xFFFFFFF0u), std::nullopt, 10},
      {"record too short", std::vector<uint8_t>(23), std::nullopt, 10},
  };
  for (const Case& c : kRefused) {
    // Without an override the claimed length equals the buffer size, so such a case gets past the
    // size comparison and has to be refused for its own defect.
    const uint32_t length = c.length.value_or(static_cast<uint32_t>(c.record.size()));
    EXPECT_EQ(RenameTargetName(c.record.data(), c.record.size(), length, c.info_class),
              std::nullopt)
        << c.what;
  }
}

TEST(FilesystemPolicyTest, RulesDecideOnlyForBrokerableNames) {
  ConfigBase config;
  ASSERT_EQ(config.AddFileRule(FileAccess::kReadOnly, L"c:\\data\\*"), kOk);
  ASSERT_EQ(config.AddFileRule(FileAccess::kAnyAccess, L"c:\\out\\*"), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  const std::wstring data = L"\\??\\c:\\data\\a.txt";
  // The read-only rule allows a read of an existing file, but not the same read with open_only 0,
  // nor a write or a rename. The names with a NUL or ".." begin just like permitted ones and would
  // fit the wildcard, so the refusal must come from the name check. The upper-case name shows that
  // matching ignores case.
  const struct {
    IpcTag tag;
    std::wstring name;
    uint32_t access;
    uint32_t open_only;
    bool allowed;
  } kCases[] = {
      {IpcTag::kNtCreateFile, data, GENERIC_READ, 1, true},
      {IpcTag::kNtCreateFile, data, GENERIC_READ, 0, false},
      {IpcTag::kNtOpenFile, data, GENERIC_WRITE, 1, false},
      {IpcTag::kNtOpenFile, L"\\??\\C:\\DATA\\A.TXT", FILE_GENERIC_READ, 1, true},
      {IpcTag::kNtOpenFile, data + std::wstring(1, L'\0') + L"x", GENERIC_READ, 1, false},
      {IpcTag::kNtOpenFile, L"\\??\\c:\\data\\..\\secret.txt", GENERIC_READ, 1, false},
      {IpcTag::kNtOpenFile, L"\\??\\c:\\other\\a.txt", GENERIC_READ, 1, false},
      {IpcTag::kNtQueryAttributesFile, data, 0, 1, true},
      {IpcTag::kNtSetInfoRename, data, 0, 1, false},
      {IpcTag::kNtSetInfoRename, L"\\??\\c:\\out\\b.txt", 0, 1, true},
      {IpcTag::kNtCreateFile, L"\\??\\c:\\out\\b.txt", GENERIC_WRITE, 0, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FileRuleAllows(config, c.tag, c.name, c.access, c.open_only), c.allowed)
        << static_cast<int>(c.tag) << " " << std::string(c.name.begin(), c.name.end());
  }
}

// Sends one call through the same path as a real request: the parameters are packed into the
// channel, then the request is handled in place with this process as the client. The channel must
// hold kIpcChannelSize bytes. In-out results are left in it for the caller to read.
CallAnswer Handle(Dispatcher& dispatcher, IpcTag tag, std::initializer_list<IpcInParam> params,
                  uint8_t* channel) {
  PackedRequest packed;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(PackRequest(channel, kIpcChannelSize, tag, params.begin(), params.size(), &packed),
            kOk);
  CallAnswer answer = {};
  HandleRequest(channel, kIpcChannelSize, &dispatcher, ClientInfo{::GetCurrentProcess(), 0},
                &answer);
  return answer;
}

TEST(TopLevelDispatcherTest, ServesExactlyTheRegisteredCallsOfUsedServices) {
  ConfigBase config;
  ASSERT_EQ(config.AddFileRule(FileAccess::kReadOnly, L"c:\\data\\*"), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  TopLevelDispatcher dispatcher(&config, nullptr);

  // A handler is found only if the tag and the whole parameter list match. One parameter too few,
  // one too many or one of another type is enough to find none, even for a tag that is served.
  const struct {
    IpcCallSignature signature;
    bool served;
  } kCases[] = {
      {IpcCallSignature::Of(IpcTag::kPing1, {U}), true},
      {IpcCallSignature::Of(IpcTag::kPing1, {S}), false},
      {IpcCallSignature::Of(IpcTag::kPing1, {U, U}), false},
      {IpcCallSignature::Of(IpcTag::kPing2, {B}), true},
      {IpcCallSignature::Of(IpcTag::kNtCreateFile, {S, U, U, U, U, U, U}), true},
      {IpcCallSignature::Of(IpcTag::kNtCreateFile, {S, U, U, U, U, U}), false},
      {IpcCallSignature::Of(IpcTag::kNtOpenFile, {S, U, U, U, U}), true},
      {IpcCallSignature::Of(IpcTag::kNtOpenFile, {S, U, U, U, P}), false},
      {IpcCallSignature::Of(IpcTag::kNtQueryAttributesFile, {S, U, B}), true},
      {IpcCallSignature::Of(IpcTag::kNtQueryFullAttributesFile, {S, U, B}), true},
      // A read-only rule has no rename rule, so no rename service.
      {IpcCallSignature::Of(IpcTag::kNtSetInfoRename, {P, B, B, U, U}), false},
      {IpcCallSignature::Of(IpcTag::kNtOpenThread, {U, U}), true},
      {IpcCallSignature::Of(IpcTag::kNtOpenProcessTokenEx, {U, U}), true},
      {IpcCallSignature::Of(IpcTag::kCreateThread, {P, P, P, U}), true},
      {IpcCallSignature::Of(IpcTag::kCreateThread, {U, P, P, U}), false},
      {IpcCallSignature::Of(IpcTag::kGetStockObject, {U}), false},
      {IpcCallSignature::Of(static_cast<IpcTag>(99), {U}), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<bool>(dispatcher.FindHandler(c.signature)), c.served)
        << static_cast<int>(c.signature.tag);
  }
  // A service the configuration does not use has no target at all, while tags of the same service
  // share one dispatcher object.
  EXPECT_EQ(dispatcher.TargetOf(IpcTag::kNtCreateSection), nullptr);
  EXPECT_EQ(dispatcher.TargetOf(IpcTag::kNtCreateFile), dispatcher.TargetOf(IpcTag::kNtOpenFile));
}

TEST(TopLevelDispatcherTest, PingsAnswerThroughTheRequestPath) {
  ConfigBase config;
  ASSERT_EQ(config.Freeze(), kOk);
  TopLevelDispatcher dispatcher(&config, nullptr);
  // All three requests below reuse this buffer, and packing the next one overwrites the last. An
  // in-out result must therefore be read before the next call to Handle.
  alignas(8) uint8_t channel[kIpcChannelSize] = {};

  const uint32_t cookie = 5;
  const DWORD before = ::GetTickCount();
  CallAnswer answer = Handle(dispatcher, IpcTag::kPing1, {{U, &cookie, 4}}, channel);
  EXPECT_EQ(answer.outcome, kOk);
  EXPECT_EQ(answer.extended_count, 2u);
  // The first ping returns a tick count and twice the cookie, so 5 comes back as 10. The time is
  // only bounded, to within five seconds of the reading taken before the call, so a slow machine
  // still passes.
  EXPECT_EQ(answer.extended[1], 10u);
  EXPECT_LE(answer.extended[0] - before, 5000u);

  uint32_t value = 7;
  answer = Handle(dispatcher, IpcTag::kPing2, {{B, &value, 4}}, channel);
  EXPECT_EQ(answer.outcome, kOk);
  uint32_t tripled = 0;
  // The answer is read from the channel, where the data of a one-parameter request starts right
  // after its header. The local value is only the source of the packing. 7 comes back as 21.
  std::memcpy(&tripled, channel + RequestHeaderSize(1), 4);
  EXPECT_EQ(tripled, 21u);
  // An eight-byte buffer has the right parameter type, so the signature matches, but the second
  // ping accepts only four bytes and the call fails.
  uint64_t wide = 7;
  EXPECT_EQ(Handle(dispatcher, IpcTag::kPing2, {{B, &wide, 8}}, channel).outcome, kIpcFailed);
}

TEST(TopLevelDispatcherTest, InterceptionsOfEachService) {
  ConfigBase config;
  // Full access is needed here, since a read-only rule would leave the rename call without a
  // service and its interception would be refused.
  ASSERT_EQ(config.AddFileRule(FileAccess::kAnyAccess, L"c:\\data\\*"), kOk);
  ASSERT_EQ(config.SetGdiInitFaking(), kOk);
  ASSERT_EQ(config.SetMitigations(kNoWin32kCalls), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  TopLevelDispatcher dispatcher(&config, nullptr);

  const struct {
    IpcTag tag;
    InterceptionKind kind;
    const wchar_t* module;
    const char* function;
    InterceptorId id;
  } kCases[] = {
      {IpcTag::kNtCreateFile, kServiceStubPatch, L"ntdll.dll", "NtCreateFile", kCreateFileId},
      {IpcTag::kNtOpenFile, kServiceStubPatch, L"ntdll.dll", "NtOpenFile", kOpenFileId},
      {IpcTag::kNtQueryAttributesFile, kServiceStubPatch, L"ntdll.dll", "NtQueryAttributesFile",
       kQueryAttributesFileId},
      {IpcTag::kNtQueryFullAttributesFile, kServiceStubPatch, L"ntdll.dll",
       "NtQueryFullAttributesFile", kQueryFullAttributesFileId},
      {IpcTag::kNtSetInfoRename, kServiceStubPatch, L"ntdll.dll", "NtSetInformationFile",
       kSetInformationFileId},
      {IpcTag::kGdiDllInitialize, kExportRedirect, L"gdi32.dll", "GdiDllInitialize",
       kGdiDllInitializeId},
      {IpcTag::kGetStockObject, kExportRedirect, L"gdi32.dll", "GetStockObject", kGetStockObjectId},
      {IpcTag::kRegisterClassW, kExportRedirect, L"user32.dll", "RegisterClassW",
       kRegisterClassWId},
  };
  for (const auto& c : kCases) {
    // A new plan for each tag, so that the single entry expected below can only come from this
    // registration.
    InterceptionPlan plan(::GetCurrentProcess());
    ASSERT_TRUE(dispatcher.RegisterInterceptions(&plan, c.tag)) << static_cast<int>(c.tag);
    ASSERT_EQ(plan.entries().size(), 1u);
    const InterceptionPlan::Entry& entry = plan.entries()[0];
    EXPECT_EQ(entry.type, c.kind);
    EXPECT_EQ(entry.module, c.module);
    EXPECT_EQ(entry.function, c.function);
    EXPECT_EQ(entry.id, c.id);
  }
  // The pings need none; unused services and unknown tags are refused.
  InterceptionPlan plan(::GetCurrentProcess());
  EXPECT_TRUE(dispatcher.RegisterInterceptions(&plan, IpcTag::kPing1));
  EXPECT_TRUE(dispatcher.RegisterInterceptions(&plan, IpcTag::kPing2));
  EXPECT_FALSE(dispatcher.RegisterInterceptions(&plan, IpcTag::kNtCreateSection));
  EXPECT_FALSE(dispatcher.RegisterInterceptions(&plan, static_cast<IpcTag>(40)));
  // Refused registrations must leave nothing behind. This also means that the section entry
  // checked below is the first one in the plan.
  EXPECT_TRUE(plan.entries().empty());

  // The section dispatcher is used directly because the top-level one has no section service under
  // this configuration. It refuses tags that belong to another service.
  SectionDispatcher section;
  EXPECT_FALSE(section.RegisterInterceptions(&plan, IpcTag::kNtCreateFile));
  ASSERT_TRUE(section.RegisterInterceptions(&plan, IpcTag::kNtCreateSection));
  EXPECT_EQ(plan.entries().at(0).function, "NtCreateSection");
  EXPECT_EQ(plan.entries().at(0).id, kCreateSectionId);
}

// Asking for the GDI fakes is not enough by itself. Without the mitigation set in the previous
// test, the same tag is refused and the plan stays empty.
TEST(TopLevelDispatcherTest, Win32kFakesNeedTheWin32kMitigation) {
  ConfigBase config;
  ASSERT_EQ(config.SetGdiInitFaking(), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  TopLevelDispatcher dispatcher(&config, nullptr);
  InterceptionPlan plan(::GetCurrentProcess());
  EXPECT_FALSE(dispatcher.RegisterInterceptions(&plan, IpcTag::kGdiDllInitialize));
  EXPECT_TRUE(plan.entries().empty());
}

// The broker's open, with this process standing in for the child.
TEST(FilesystemActionsTest, AnOpenedObjectWhoseFinalNameIsRefusedIsClosedAndRemoved) {
  testing_support::ScopedTempDir temp;
  const std::filesystem::path path = temp.path() / L"made.txt";
  FileCreateRequest request;
  request.name = L"\\??\\" + path.wstring();
  request.object_attributes = 0x40;
  // SYNCHRONIZE has to accompany the synchronous option below, or the system rejects the open as
  // an invalid parameter.
  request.desired_access = GENERIC_WRITE | SYNCHRONIZE;
  request.file_attributes = FILE_ATTRIBUTE_NORMAL;
  // This disposition fails if the file already exists, so the second call below can succeed only
  // if the first one really removed what it had made.
  request.disposition = 2;        // FILE_CREATE
  request.options = 0x20 | 0x40;  // synchronous, not a directory

  std::wstring seen;
  // The callback gets the name of the object actually opened and decides whether the child may
  // have it. By then the file has been created, so a refusal has to undo that as well as deny
  // access and return no handle.
  FileCreateResult result =
      CreateFileForChild(::GetCurrentProcess(), request, [&](const std::wstring& final_name) {
        seen = final_name;
        return false;
      });
  EXPECT_EQ(result.status, kStatusAccessDenied);
  EXPECT_EQ(result.child_handle, 0u);
  // Compared without regard to case, because the system may report the path in a different case
  // from the one requested.
  EXPECT_EQ(CompareStringOrdinal(seen.c_str(), -1, request.name.c_str(), -1, TRUE), CSTR_EQUAL)
      << std::string(seen.begin(), seen.end());
  EXPECT_FALSE(std::filesystem::exists(path));

  result =
      CreateFileForChild(::GetCurrentProcess(), request, [](const std::wstring&) { return true; });
  ASSERT_EQ(result.status, 0u);
  ASSERT_NE(result.child_handle, 0u);
  // The child is this process, so the returned value is a handle valid here and the test has to
  // close it. Declared after the temporary directory, it is destroyed first, and the file is
  // closed before the directory object goes away.
  base::win::ScopedHandle file(reinterpret_cast<HANDLE>(result.child_handle));
  EXPECT_EQ(result.information, 2u);  // FILE_CREATED
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace sandbox
