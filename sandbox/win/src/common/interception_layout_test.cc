/*
 * Checks the interception byte formats against values worked out by hand, and the answers
 * EvaluatePolicyCopy gives from a policy copy. The Bytes helper builds the expected configuration
 * field by field; the reader then runs over the builder's output, whole and cut short. Layout and
 * stub forms are checked with tables of cases. The policy tests share a fixture that makes a fresh
 * copy for each test, so one of them can damage its own.
 */
#include "sandbox/win/src/common/interception_layout.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/target/child_policy.h"

namespace sandbox {
namespace {

// Appends little-endian fields and pads to 8 bytes, independently of the
// builder's size formulas.
class Bytes {
 public:
  template <typename T>
  Bytes& Field(T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
    return *this;
  }
  Bytes& Wide(const std::wstring& text) {
    for (wchar_t c : text) Field<uint16_t>(c);
    return Field<uint16_t>(0);
  }
  Bytes& Narrow(const std::string& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  // Pads relative to the start of the buffer, which equals padding the record because the 8-byte
  // count and each finished record keep the length a multiple of 8.
  Bytes& Pad() {
    while (bytes.size() % 8) bytes.push_back(0);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// A distinct address for each id, so a record filled from the wrong slot shows up: id 14 gives
// 0x700E.
std::array<uint64_t, kInterceptorSlotCount> TestInterceptors() {
  std::array<uint64_t, kInterceptorSlotCount> interceptors{};
  for (size_t id = 0; id < interceptors.size(); ++id) interceptors[id] = 0x7000 + id;
  return interceptors;
}

TEST(ChildConfigTest, GroupsChildEntriesByModuleInListOrder) {
  // kernel32.dll comes first and last to show that its entries join into one record while modules
  // keep their order of first appearance. The ntdll.dll entry must not show up, which leaves three
  // modules.
  const std::vector<InterceptionPlan::Entry> entries = {
      {kExportRedirect, kCreateThreadId, L"kernel32.dll", "CreateThread"},
      {kServiceStubPatch, kCreateFileId, L"ntdll.dll", "NtCreateFile"},
      {kModuleUnload, kMapViewOfSectionId, L"ver.dll", "@"},
      {kExportRedirect, kRegisterClassWId, L"user32.dll", "RegisterClassW"},
      {kExportRedirect, kGetStockObjectId, L"kernel32.dll", "GetStockObject"},
  };
  std::vector<uint8_t> config;
  ASSERT_TRUE(BuildChildConfig(entries, TestInterceptors(), &config));

  Bytes expected;
  expected.Field<uint64_t>(3);
  // kernel32: 56-byte header, two 40-byte functions.
  expected.Field<uint64_t>(136).Field<uint64_t>(56).Field<uint64_t>(2).Field<uint8_t>(0);
  expected.Wide(L"kernel32.dll").Pad();
  expected.Field<uint64_t>(40).Field<uint32_t>(2).Field<uint32_t>(14).Field<uint64_t>(0x700E);
  expected.Narrow("CreateThread").Pad();
  expected.Field<uint64_t>(40).Field<uint32_t>(2).Field<uint32_t>(16).Field<uint64_t>(0x7010);
  expected.Narrow("GetStockObject").Pad();
  // ver.dll: unloaded, its one "@" record with interceptor 1.
  expected.Field<uint64_t>(80).Field<uint64_t>(48).Field<uint64_t>(1).Field<uint8_t>(1);
  expected.Wide(L"ver.dll").Pad();
  expected.Field<uint64_t>(32).Field<uint32_t>(3).Field<uint32_t>(0).Field<uint64_t>(1);
  expected.Narrow("@").Pad();
  // The name takes 25 + 20 + 2 = 47 bytes, padded to 48, and the function 24 + 15 = 39, padded to
  // 40.
  expected.Field<uint64_t>(88).Field<uint64_t>(48).Field<uint64_t>(1).Field<uint8_t>(0);
  expected.Wide(L"user32.dll").Pad();
  expected.Field<uint64_t>(40).Field<uint32_t>(2).Field<uint32_t>(17).Field<uint64_t>(0x7011);
  expected.Narrow("RegisterClassW").Pad();
  // 8 for the count, then 136, 80 and 88.
  ASSERT_EQ(expected.bytes.size(), 312u);
  EXPECT_EQ(config, expected.bytes);

  // The child's reader walks the same records back.
  ChildConfigReader reader(config.data(), config.size());
  ASSERT_TRUE(reader.NextModule());
  EXPECT_EQ(reader.module_name(), L"kernel32.dll");
  EXPECT_FALSE(reader.unload());
  ChildFunctionRecord record;
  ASSERT_TRUE(reader.NextFunction(&record));
  EXPECT_EQ(record.name, "CreateThread");
  EXPECT_EQ(record.id, kCreateThreadId);
  EXPECT_EQ(record.interceptor, 0x700Eu);
  ASSERT_TRUE(reader.NextFunction(&record));
  EXPECT_EQ(record.name, "GetStockObject");
  EXPECT_FALSE(reader.NextFunction(&record));
  ASSERT_TRUE(reader.NextModule());
  EXPECT_EQ(reader.module_name(), L"ver.dll");
  EXPECT_TRUE(reader.unload());
  // The "@" record of ver.dll was left unread, so this also shows that NextModule goes by the
  // record size.
  ASSERT_TRUE(reader.NextModule());
  EXPECT_EQ(reader.module_name(), L"user32.dll");
  ASSERT_TRUE(reader.NextFunction(&record));
  EXPECT_EQ(record.type, kExportRedirect);
  EXPECT_EQ(record.name, "RegisterClassW");
  EXPECT_FALSE(reader.NextModule());

  // Cut anywhere, the reader never reads past the end.
  for (size_t size = 0; size < config.size(); size += 4) {
    ChildConfigReader cut(config.data(), size);
    // The whole buffer holds four functions. The last module's record ends exactly at byte 312, so
    // each cut makes it fail the size check and at most three are counted.
    size_t functions = 0;
    while (cut.NextModule()) {
      while (cut.NextFunction(&record)) ++functions;
    }
    EXPECT_LT(functions, 4u) << size;
  }
}

TEST(ChildConfigTest, EmptyWithoutChildWorkAndRefusesBadUnloadEntries) {
  // Starts with leftover bytes so that the empty result proves the builder clears its output.
  std::vector<uint8_t> config = {1, 2, 3};
  // The second entry is an export redirect with the module in capitals: its type alone does not
  // make it child work, and the name comparison must ignore case.
  const std::vector<InterceptionPlan::Entry> ntdll_only = {
      {kServiceStubPatch, kOpenThreadId, L"ntdll.dll", "NtOpenThread"},
      {kExportRedirect, kOpenFileId, L"NTDLL.DLL", "NtOpenFile"},
  };
  ASSERT_TRUE(BuildChildConfig(ntdll_only, TestInterceptors(), &config));
  EXPECT_TRUE(config.empty());

  const std::vector<InterceptionPlan::Entry> bad_unload = {
      {kModuleUnload, kMapViewOfSectionId, L"ver.dll", "Other"}};
  EXPECT_FALSE(BuildChildConfig(bad_unload, TestInterceptors(), &config));
}

TEST(ThunkAreaTest, RandomOffsetIsAlignedAndInsideTheReservation) {
  // One service takes 160 bytes, which leaves 65377 possible offsets; 4294967295 % 65377 is 25280,
  // rounded down to 25088 in the page at 24576. With 1022 services the size is 65504 and 33
  // offsets remain, so 77 leaves 11 and rounds down to 0.
  struct Case {
    size_t services;
    uint32_t random;
    size_t offset;
    size_t commit_offset;
    size_t commit_size;
  } cases[] = {
      {1, 0, 0, 0, 4096},
      {1, 1000, 768, 0, 4096},              // aligned down to 256
      {1, 0xFFFFFFFF, 25088, 24576, 4096},  // 4294967295 % 65377, aligned
      {14, 5000, 4096, 4096, 4096},         // 992 bytes: aligned to 1024
      {63, 12345, 12288, 12288, 8192},      // 4128 bytes: two pages
      {1022, 77, 0, 0, 65536},              // the largest area fits once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "services " << c.services << " random " << c.random);
    const ThunkAreaLayout layout = LayoutThunkArea(c.services, c.random);
    EXPECT_EQ(layout.size, 64 * c.services + 96);
    EXPECT_EQ(layout.offset, c.offset);
    EXPECT_EQ(layout.commit_offset, c.commit_offset);
    EXPECT_EQ(layout.commit_size, c.commit_size);
  }
  // Sweeps values well past 65536 so that the remainder wraps many times, and checks that the area
  // lies inside its committed pages and those inside the reservation.
  for (size_t services : {1, 7, 14, 40, 100}) {
    for (uint32_t random = 0; random < 2000000; random += 7919) {
      const ThunkAreaLayout layout = LayoutThunkArea(services, random);
      ASSERT_LE(layout.offset + layout.size, kAllocGranularity);
      ASSERT_LE(layout.commit_offset, layout.offset);
      ASSERT_LE(layout.offset + layout.size, layout.commit_offset + layout.commit_size);
      ASSERT_LE(layout.commit_offset + layout.commit_size, kAllocGranularity);
    }
  }
}

std::array<uint8_t, kStubSaveSize> Stub(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, kStubSaveSize> stub;
  // Gives the bytes after the listed ones a fixed value, so no result depends on uninitialised
  // memory.
  stub.fill(0xCC);
  std::copy(bytes.begin(), bytes.end(), stub.begin());
  return stub;
}

TEST(StubFormTest, AcceptsOnlyTheKnownForms) {
  const auto direct = Stub({0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3});
  const auto spilled = Stub({0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54, 0x24, 0x10, 0x4C,
                             0x89, 0x44, 0x24, 0x18, 0x4C, 0x89, 0x4C, 0x24, 0x20, 0x4C, 0x8B,
                             0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3});
  const auto flagged =
      Stub({0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25, 0x08,
            0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xCD, 0x2E, 0xC3});
  // Equal to the flagged stub up to the ret at byte 20; the jmp at byte 21 in place of int 2e sets
  // them apart.
  const auto wine = Stub({0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25,
                          0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xEB,
                          0x01, 0xC3, 0xFF, 0x14, 0x25, 0x00, 0x10, 0xFE, 0x7F, 0xC3});
  auto hooked = direct;
  hooked[0] = 0xE9;  // a jmp someone else put there
  auto no_ret = direct;
  no_ret[10] = 0x90;
  auto wine_other_tail = wine;
  wine_other_tail[31] = 0x90;
  auto flagged_other_int = flagged;
  flagged_other_int[22] = 0x2F;
  std::array<uint8_t, kStubSaveSize> zeros{};

  // The damaged stubs are tried with accept_wine set, the more permissive setting, so a refusal
  // comes from their bytes. The intact Wine stub appears with both settings, since there the flag
  // alone decides.
  struct Case {
    const char* name;
    std::array<uint8_t, kStubSaveSize> stub;
    bool accept_wine;
    StubForm form;
  } cases[] = {
      {"direct", direct, false, StubForm::kDirect},
      {"spilled", spilled, false, StubForm::kSpilled},
      {"flagged", flagged, false, StubForm::kFlagged},
      {"wine accepted", wine, true, StubForm::kWine},
      {"wine outside Wine", wine, false, StubForm::kUnknown},
      {"hooked", hooked, true, StubForm::kUnknown},
      {"no ret", no_ret, true, StubForm::kUnknown},
      {"wine, other tail", wine_other_tail, true, StubForm::kUnknown},
      {"flagged, other interrupt", flagged_other_int, true, StubForm::kUnknown},
      {"zeros", zeros, true, StubForm::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchStubForm(c.stub, c.accept_wine), c.form) << c.name;
  }
}

TEST(StubFormTest, PatchIsMovRaxJmpRax) {
  uint8_t patch[kStubPatchSize];
  BuildStubPatch(0x0000000140012345ull, patch);
  // The address is stored low byte first after the two opcode bytes. The four trailing bytes are
  // not compared, as they are never executed.
  const uint8_t expected[10] = {0x48, 0xB8, 0x45, 0x23, 0x01, 0x40, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(patch, expected, sizeof(expected)), 0);
  EXPECT_EQ(patch[10], 0xFF);
  EXPECT_EQ(patch[11], 0xE0);
}

// Builds a policy with one wildcard rule and one exact-name rule, then keeps only a byte copy of
// it. SetUp runs before each test, so a change made to copy_ does not reach the other test.
class ChildPolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    auto block = PolicyBlock::Create();
    RuleCompiler compiler(block.get());
    RuleBuilder rule(kAskBroker);
    ASSERT_TRUE(rule.AddStringTest(kWhen, 0, L"\\??\\c:\\allowed\\*"));
    ASSERT_TRUE(compiler.AddRule(IpcTag::kNtCreateFile, std::move(rule)));
    // Uses another action and a constant, so a result taken from the wrong rule can be told apart.
    RuleBuilder image(kReturnConst, 0x1A4);
    ASSERT_TRUE(image.AddStringTest(kWhen, 0, L"\\Device\\x.dll"));
    ASSERT_TRUE(compiler.AddRule(IpcTag::kNtCreateSection, std::move(image)));
    ASSERT_TRUE(compiler.Finish());
    copy_.resize(kPolicyBlockSize);
    CopyPolicyBlockRebased(*block, copy_.data());
  }

  // The name goes in as parameter 0, the one both rules test. SIZE is what the callee is told and
  // can be smaller than the real copy.
  ChildPolicyResult Evaluate(IpcTag tag, std::wstring_view name, size_t size = kPolicyBlockSize) {
    const ParamView params[] = {ParamView::String(name), ParamView::Number(GENERIC_WRITE),
                                ParamView::Number(0)};
    return EvaluatePolicyCopy(copy_.data(), size, tag, params, 3);
  }

  std::vector<uint8_t> copy_;
};

TEST_F(ChildPolicyTest, MatchesOnlyListedNamesInAnIntactCopy) {
  ChildPolicyResult result = Evaluate(IpcTag::kNtCreateFile, L"\\??\\c:\\allowed\\a.txt");
  EXPECT_EQ(result.match, kMatch);
  EXPECT_EQ(result.action, kAskBroker);
  result = Evaluate(IpcTag::kNtCreateSection, L"\\Device\\x.dll");
  EXPECT_EQ(result.action, kReturnConst);
  EXPECT_EQ(result.constant, 0x1A4u);

  EXPECT_EQ(Evaluate(IpcTag::kNtCreateFile, L"\\??\\c:\\other\\a.txt").match, kNoMatch);
  // No rules for the tag, tags outside 1..14, a short copy, no copy.
  EXPECT_EQ(Evaluate(IpcTag::kNtOpenFile, L"\\??\\c:\\allowed\\a.txt").match, kNoMatch);
  EXPECT_EQ(Evaluate(IpcTag::kUnused, L"\\??\\c:\\allowed\\a.txt").match, kNoMatch);
  EXPECT_EQ(Evaluate(static_cast<IpcTag>(15), L"\\??\\c:\\allowed\\a.txt").match, kNoMatch);
  // The buffer is still full size; only the size passed in is short, so the refusal must come from
  // checking it.
  EXPECT_EQ(Evaluate(IpcTag::kNtCreateFile, L"\\??\\c:\\allowed\\a.txt", 4096).match, kNoMatch);
  EXPECT_EQ(EvaluatePolicyCopy(nullptr, 0, IpcTag::kNtCreateFile, nullptr, 0).match, kNoMatch);
  // An invalid parameter.
  const ParamView params[] = {ParamView::String(L"\\??\\c:\\allowed\\a.txt"), ParamView{}};
  // The name is one that matches above and the rule tests parameter 0 only, yet a
  // default-constructed second parameter is enough to give no match.
  EXPECT_EQ(EvaluatePolicyCopy(copy_.data(), copy_.size(), IpcTag::kNtCreateFile, params, 2).match,
            kNoMatch);
}

TEST_F(ChildPolicyTest, RefusesACopyWhoseSizesDisagree) {
  auto* block = reinterpret_cast<PolicyBlock*>(copy_.data());
  block->data_size = kPolicyBlockSize + 1;
  EXPECT_EQ(Evaluate(IpcTag::kNtCreateFile, L"\\??\\c:\\allowed\\a.txt").match, kNoMatch);
  // Brought back within bounds first, so the next refusal comes from the entry offset, which is
  // set 8 bytes past the data size.
  block->data_size = kPolicyDataSize;
  block->entry[static_cast<size_t>(IpcTag::kNtCreateFile)] = kPolicyDataSize + 8;
  EXPECT_EQ(Evaluate(IpcTag::kNtCreateFile, L"\\??\\c:\\allowed\\a.txt").match, kNoMatch);
}

}  // namespace
}  // namespace sandbox
