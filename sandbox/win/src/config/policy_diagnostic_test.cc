/*
 * Checks the diagnostics at three levels: the text of single compiled rules, the JSON of a whole
 * policy, and the virtual slots another module calls. Rule tests compile a RuleBuilder into a
 * fresh PolicyBlock and render its list, so compiler and renderer are exercised together. The JSON
 * test goes from a ConfigCache policy through TakePolicySnapshot to JsonString. The death test
 * feeds RenderPolicyJson a hand-made snapshot.
 */
#include "sandbox/win/src/config/policy_diagnostic.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"
#include "sandbox/win/src/test/fake_app_container.h"
#include "testing/support/call_slot.h"

namespace sandbox {
namespace {

// Compiles one rule into a block of its own. The returned strings own their text, so they outlive
// the block.
std::vector<std::string> Render(RuleBuilder rule) {
  auto block = PolicyBlock::Create();
  RuleCompiler compiler(block.get());
  EXPECT_TRUE(compiler.AddRule(IpcTag::kNtOpenFile, std::move(rule)));
  EXPECT_TRUE(compiler.Finish());
  return RenderRules(*block->List(IpcTag::kNtOpenFile));
}

TEST(PolicyDiagnosticTest, RuleTexts) {
  RuleBuilder unless(kDeny);
  ASSERT_TRUE(unless.AddStringTest(kUnless, 0, L"a*b"));
  ASSERT_TRUE(unless.AddNumberTest(kWhen, 1, 0x1F, kAnyBits));
  // The pattern a*b becomes two opcodes, a prefix and an ending. Under kUnless each is negated and
  // the two are joined with ||, because the pattern fails to match as soon as one part does.
  EXPECT_EQ(
      Render(std::move(unless)),
      std::vector<std::string>{"!(prefix(p[0], 'a')) || !(ends(p[0], 'b')) && p[1] & 1f -> deny"});

  RuleBuilder exact(kReturnConst, 0xABC);
  ASSERT_TRUE(exact.AddStringTest(kWhen, 0, L"\u00e9x"));
  // U+00E9 comes out as the UTF-8 bytes c3 a9, and 0xABC is padded to 16 upper-case hex digits.
  EXPECT_EQ(Render(std::move(exact)),
            std::vector<std::string>{"exact(p[0], '\xc3\xa9x') -> returnConst 0000000000000ABC"});

  RuleBuilder plain(kAlarm);
  EXPECT_EQ(Render(std::move(plain)), std::vector<std::string>{"alarm"});

  // An opcode this program never makes.
  auto block = PolicyBlock::Create();
  RuleCompiler compiler(block.get());
  RuleBuilder odd(kFakeDenied);
  ASSERT_TRUE(odd.AddNumberTest(kWhen, 0, 1, kEquals));
  ASSERT_TRUE(compiler.AddRule(IpcTag::kNtOpenFile, std::move(odd)));
  ASSERT_TRUE(compiler.Finish());
  auto* list = const_cast<OpcodeList*>(block->List(IpcTag::kNtOpenFile));
  // Overwriting the id after Finish reaches the renderer's fallback text, while the action is
  // still printed.
  list->opcodes()[0].id = 9;
  EXPECT_EQ(RenderRules(*list), std::vector<std::string>{"Unknown -> fakeDenied"});
}

// A lowbox container with one capability of each kind.
test::FakeAppContainer::Fields ListedLowbox() {
  return {.type = AppContainerType::kLowbox,
          .package_sid = L"S-1-15-2-1-2-3-4-5-6-7",
          .capabilities = {L"S-1-15-3-1"},
          .impersonation_capabilities = {L"S-1-15-3-2"}};
}

TEST(PolicyDiagnosticTest, AppContainerMembersAndCaching) {
  test::FakeAppContainerProvider provider;
  provider.lowbox = std::make_shared<test::FakeAppContainer>(ListedLowbox());
  ConfigCache cache;
  auto policy = cache.NewPolicy("gpu");
  if (policy->config()->SetLowboxSid(L"S-1-15-2-1-2-3-4-5-6-7") == kUnsupported) {
    GTEST_SKIP() << "this system reports a build before 17763";
  }
  PolicyDiagnostic diagnostic(TakePolicySnapshot(*policy, 7));
  const wchar_t* first = diagnostic.JsonString();
  // Comparing pointers, not text, shows that the second call hands out the stored string instead
  // of a new one.
  EXPECT_EQ(diagnostic.JsonString(), first);
  const std::string json = base::WideToUTF8(first);
  EXPECT_NE(
      json.find("\"componentFilters\":\"00000000\",\"appContainerSid\":\"S-1-15-2-1-2-3-4-5-6-7\","
                "\"appContainerCapabilities\":[\"S-1-15-3-1\"],"
                "\"appContainerInitialCapabilities\":[\"S-1-15-3-2\"],"
                "\"lowboxSid\":\"S-1-15-2-1-2-3-4-5-6-7\",\"policyRules\":{}"),
      std::string::npos)
      << json;

  // The snapshot is a copy: later changes do not show.
  ASSERT_EQ(policy->config()->SetGdiInitFaking(), kOk);
  EXPECT_EQ(base::WideToUTF8(diagnostic.JsonString()), json);
}

using testing_support::CallSlot;

// The tables the main library reads: the diagnostic and an app container.
TEST(PolicyDiagnosticTest, SlotOrders) {
  test::FakeAppContainer container(ListedLowbox());
  // The cast picks the AppContainer base before void* loses the type, because the slots belong to
  // that interface. The qualified calls below bypass the virtual table under test.
  void* object = static_cast<AppContainer*>(&container);
  EXPECT_EQ(CallSlot<AppContainerType>(object, 9), AppContainerType::kLowbox);
  EXPECT_EQ(CallSlot<const CapabilityList*>(object, 10),
            container.FakeAppContainer::GetCapabilities());
  EXPECT_EQ(CallSlot<const CapabilityList*>(object, 11),
            container.FakeAppContainer::GetImpersonationCapabilities());
  EXPECT_EQ(CallSlot<const SECURITY_CAPABILITIES*>(object, 12),
            container.FakeAppContainer::GetSecurityCapabilities());

  auto* diagnostic = new PolicyDiagnostic(PolicySnapshot());
  void* raw = static_cast<SandboxPolicyDiagnostic*>(diagnostic);
  const wchar_t* json = CallSlot<const wchar_t*>(raw, 0);
  // rfind from position 0 can only match at the start, so this tests a prefix.
  EXPECT_EQ(std::wstring(json).rfind(L"{\"processId\":0,", 0), 0u);
  EXPECT_EQ(CallSlot<void*>(raw, 1, 0u), raw);
  CallSlot<void*>(raw, 1, 1u);
}

TEST(PolicyDiagnosticDeathTest, ValuesOutsideTheirRangesAreFatal) {
  PolicySnapshot snapshot;
  // The cast forces in a job level outside the accepted range. The failed check ends the process,
  // so EXPECT_DEATH runs the statement in a child.
  snapshot.job_level = static_cast<JobLevel>(4);
  EXPECT_DEATH(RenderPolicyJson(snapshot), "Check failed");
}

}  // namespace
}  // namespace sandbox
