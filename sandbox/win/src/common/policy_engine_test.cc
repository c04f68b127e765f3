/*
 * Checks the compiled sandbox policy at each stage: the opcodes a pattern turns into, the verdicts
 * they give on call parameters, and the byte layout of the finished block and its rebased copy. A
 * rule goes from RuleBuilder through RuleCompiler::AddRule and Finish into a PolicyBlock, where a
 * RuleEvaluator reads the list stored under its tag. Several tests count exact bytes, so a change
 * of opcode size, list spacing or block capacity changes their expected numbers too.
 */
#include "sandbox/win/src/common/policy_engine.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/common/unicode_case.h"

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c);

namespace sandbox {
namespace {

struct ExpectedOpcode {
  uint16_t id;
  uint32_t options;
  int32_t start;
  bool exact;
  std::wstring text;
};

std::vector<ExpectedOpcode> Decode(const OpcodeList* list) {
  std::vector<ExpectedOpcode> out;
  for (uint64_t i = 0; i < list->count; ++i) {
    // A reference, not a copy: PatternText adds its offset to the opcode's own address, so a
    // copied opcode would point at the wrong memory.
    const RuleOpcode& op = list->opcodes()[i];
    ExpectedOpcode e{op.id, op.options, 0, false, L""};
    if (op.id == kStringMatch) {
      e.start = op.StartPosition();
      e.exact = op.IsExact();
      e.text.assign(op.PatternText(), op.PatternLength());
    }
    out.push_back(e);
  }
  return out;
}

// The options are sums of kOptNegate (1), kOptClearContext (2) and kOptOr (4); the last opcode of
// each pattern carries the 2. A kUnless pattern is negated piece by piece, since not (a and b) is
// not a or not b: a*b gives 5 (1 + 4), then 3 (1 + 2). A lone star constrains nothing and adds no
// opcode.
TEST(RuleBuilderTest, PatternsCompileToTheirOpcodes) {
  struct Case {
    MatchSense sense;
    std::wstring pattern;
    std::vector<ExpectedOpcode> opcodes;  // conditions only
  } cases[] = {
      {kWhen, L"\\??\\c:\\dir\\*", {{kStringMatch, 2, 0, false, L"\\??\\c:\\dir\\"}}},
      {kWhen,
       L"a*b*c",
       {{kStringMatch, 0, 0, false, L"a"},
        {kStringMatch, 0, kStartScan, false, L"b"},
        {kStringMatch, 2, kStartAtEnd, false, L"c"}}},
      {kWhen, L"abc", {{kStringMatch, 2, 0, true, L"abc"}}},
      {kWhen, L"*", {}},
      {kWhen, L"*x", {{kStringMatch, 2, kStartAtEnd, false, L"x"}}},
      {kWhen, L"*x*", {{kStringMatch, 2, kStartScan, false, L"x"}}},
      {kUnless,
       L"a*b",
       {{kStringMatch, 5, 0, false, L"a"}, {kStringMatch, 3, kStartAtEnd, false, L"b"}}},
      {kUnless, L"a*", {{kStringMatch, 3, 0, false, L"a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "pattern " << std::string(c.pattern.begin(), c.pattern.end()));
    RuleBuilder rule(kAskBroker);
    ASSERT_TRUE(rule.AddStringTest(c.sense, 0, c.pattern));
    const std::vector<ExpectedOpcode> got = Decode(rule.list());
    ASSERT_EQ(got.size(), c.opcodes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.opcodes[i].id);
      EXPECT_EQ(got[i].options, c.opcodes[i].options) << "opcode " << i;
      EXPECT_EQ(got[i].start, c.opcodes[i].start) << "opcode " << i;
      EXPECT_EQ(got[i].exact, c.opcodes[i].exact) << "opcode " << i;
      EXPECT_EQ(got[i].text, c.opcodes[i].text) << "opcode " << i;
    }
  }
}

// A refused call must leave the rule as it was: the count stays 0 after three refusals, and after
// Finalize it stays 1, which is the action opcode alone.
TEST(RuleBuilderTest, RefusesBadPatternsAndFinishedRules) {
  RuleBuilder rule(kAskBroker);
  EXPECT_FALSE(rule.AddStringTest(kWhen, 0, L""));
  EXPECT_FALSE(rule.AddStringTest(kWhen, 0, L"a**b"));
  EXPECT_FALSE(rule.AddNumberTest(kWhen, 1, 5, static_cast<NumberTest>(2)));
  EXPECT_EQ(rule.list()->count, 0u);
  ASSERT_TRUE(rule.Finalize());
  EXPECT_FALSE(rule.AddStringTest(kWhen, 0, L"a"));
  EXPECT_FALSE(rule.AddNumberTest(kWhen, 1, 5, kEquals));
  EXPECT_EQ(rule.list()->count, 1u);

  // 4096 bytes per rule: 40 per opcode and 2 per character.
  RuleBuilder full(kAskBroker);
  // 2029 characters need 40 + 4058 = 4098 bytes, 2 too many. 2008 need 40 + 4016 = 4056, which
  // leaves exactly the 40 that Finalize needs for the action. The refusal must not use up space,
  // or the second call would fail.
  EXPECT_FALSE(full.AddStringTest(kWhen, 0, std::wstring(2029, L'x')));
  EXPECT_TRUE(full.AddStringTest(kWhen, 0, std::wstring(2008, L'x')));
  EXPECT_TRUE(full.Finalize());
}

// Compiles RULES for one tag and evaluates TEXT (parameter 0) and the two
// numbers (parameters 1 and 2).
class Evaluation {
 public:
  Evaluation() : block_(PolicyBlock::Create()), compiler_(block_.get()) {}
  bool Add(RuleBuilder rule) { return compiler_.AddRule(IpcTag::kNtCreateFile, std::move(rule)); }
  bool Finish() { return compiler_.Finish(); }
  // Needs a successful Finish first. Each run has a new evaluator, so without a match action() is
  // kFalse and constant() is 0, not left over from the run before.
  MatchResult Run(std::wstring_view text, uint32_t access = 0, uint32_t open_only = 1) {
    const ParamView params[] = {ParamView::String(text), ParamView::Number(access),
                                ParamView::Number(open_only)};
    RuleEvaluator evaluator(block_->List(IpcTag::kNtCreateFile));
    const MatchResult result = evaluator.Evaluate(params, 3);
    action_ = evaluator.Action();
    constant_ = evaluator.Constant();
    return result;
  }
  Verdict action() const { return action_; }
  uint64_t constant() const { return constant_; }

 private:
  std::unique_ptr<PolicyBlock> block_;
  RuleCompiler compiler_;
  Verdict action_ = kFalse;
  uint64_t constant_ = 0;
};

// Each case gets its own block with a single rule, so the result comes from that one pattern. For
// kUnless a*b, only a--b satisfies both pieces and is refused; failing either piece is enough for
// a match.
TEST(RuleEvaluatorTest, StringPatternsMatchAsWritten) {
  struct Case {
    MatchSense sense;
    const wchar_t* pattern;
    const wchar_t* text;
    bool matches;
  } cases[] = {
      {kWhen, L"\\??\\c:\\dir\\*", L"\\??\\C:\\DIR\\x", true},
      {kWhen, L"\\??\\c:\\dir\\*", L"\\??\\c:\\dirx\\y", false},
      {kWhen, L"\\??\\c:\\dir\\*", L"\\??\\c:\\dir\\", true},  // the star may be empty
      {kWhen, L"abc", L"abc", true},
      {kWhen, L"abc", L"ABC", true},
      {kWhen, L"abc", L"abcd", false},
      {kWhen, L"abc", L"ab", false},
      {kWhen, L"abc", L"", false},
      {kWhen, L"a*b*c", L"a-b-c", true},
      {kWhen, L"a*b*c", L"abc", true},
      {kWhen, L"a*b*c", L"a-c-b", false},
      {kWhen, L"a*b*c", L"xa-b-c", false},
      {kWhen, L"a*b*c", L"a-b-cx", false},
      {kWhen, L"*.txt", L"C:\\notes.TXT", true},
      {kWhen, L"*.txt", L"C:\\notes.txt.exe", false},
      {kWhen, L"*", L"anything", true},
      {kWhen, L"\u00e9t\u00e9*", L"\u00c9T\u00c9s", true},  // case folding beyond ASCII
      {kWhen, L"\u0434\u043e\u043c", L"\u0414\u041e\u041c", true},
      {kUnless, L"a*b", L"a--b", false},
      {kUnless, L"a*b", L"x--b", true},
      {kUnless, L"a*b", L"a--x", true},
      {kUnless, L"a*b", L"x--x", true},
      {kUnless, L"abc", L"abc", false},
      {kUnless, L"abc", L"abd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    Evaluation e;
    RuleBuilder rule(kAskBroker);
    ASSERT_TRUE(rule.AddStringTest(c.sense, 0, c.pattern));
    ASSERT_TRUE(e.Add(std::move(rule)));
    ASSERT_TRUE(e.Finish());
    EXPECT_EQ(e.Run(c.text), c.matches ? kMatch : kNoMatch);
    if (c.matches) {
      EXPECT_EQ(e.action(), kAskBroker);
    }
  }
}

TEST(RuleEvaluatorTest, RulesDecideInOrderAndConditionsCombine) {
  Evaluation e;
  // A read-only rule: no write access, open only, under c:\ro\.
  RuleBuilder read_only(kAskBroker);
  // Holds when the access value shares no bit with the mask. GENERIC_READ is 0x80000000 and shares
  // none; GENERIC_WRITE is 0x40000000, a bit that the mask's leading 5 contains, so a write
  // request fails this rule.
  ASSERT_TRUE(read_only.AddNumberTest(kUnless, 1, 0x5FEDFF56, kAnyBits));
  ASSERT_TRUE(read_only.AddNumberTest(kWhen, 2, 1, kEquals));
  ASSERT_TRUE(read_only.AddStringTest(kWhen, 0, L"c:\\ro\\*"));
  ASSERT_TRUE(e.Add(std::move(read_only)));
  // Has no access condition and sits behind the read-only rule, so it decides for secret only when
  // that rule fails: a read still gets kAskBroker, a write gets kFakeDenied.
  RuleBuilder denied(kFakeDenied);
  ASSERT_TRUE(denied.AddStringTest(kWhen, 0, L"c:\\ro\\secret"));
  ASSERT_TRUE(e.Add(std::move(denied)));
  RuleBuilder constant(kReturnConst, 0x1234);
  ASSERT_TRUE(constant.AddStringTest(kWhen, 0, L"*.dll"));
  ASSERT_TRUE(e.Add(std::move(constant)));
  ASSERT_TRUE(e.Finish());

  struct Case {
    const wchar_t* text;
    uint32_t access;
    uint32_t open_only;
    MatchResult result;
    Verdict action;
  } cases[] = {
      {L"c:\\ro\\file", GENERIC_READ, 1, kMatch, kAskBroker},
      {L"c:\\ro\\file", GENERIC_WRITE, 1, kNoMatch, kFalse},
      {L"c:\\ro\\file", GENERIC_READ, 0, kNoMatch, kFalse},
      // The first rule whose conditions hold decides.
      {L"c:\\ro\\secret", GENERIC_READ, 1, kMatch, kAskBroker},
      {L"c:\\ro\\secret", GENERIC_WRITE, 1, kMatch, kFakeDenied},
      {L"c:\\ro\\x.dll", GENERIC_WRITE, 1, kMatch, kReturnConst},
      {L"c:\\other", GENERIC_READ, 1, kNoMatch, kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(e.Run(c.text, c.access, c.open_only), c.result);
    EXPECT_EQ(e.action(), c.action);
    EXPECT_EQ(e.constant(), c.action == kReturnConst ? 0x1234u : 0u);
  }
}

TEST(RuleOpcodeTest, MalformedParametersGiveErrorsAndEvaluationGoesOn) {
  uint8_t buffer[256] = {};
  OpcodeWriter writer(buffer, sizeof(buffer));
  RuleOpcode* number = writer.MakeNumber(kNumberEquals, 0, 7, 0);
  RuleOpcode* text = writer.MakeString(0, L"abc", 0, true, 0);
  ASSERT_TRUE(number && text);
  const ParamView string_param = ParamView::String(L"abc");
  const ParamView number_param = ParamView::Number(7);
  MatchState state;
  EXPECT_EQ(number->Evaluate(&string_param, 1, &state), kError);
  EXPECT_EQ(number->Evaluate(&number_param, 1, &state), kTrue);
  EXPECT_EQ(number->Evaluate(nullptr, 0, &state), kError);
  EXPECT_EQ(text->Evaluate(&number_param, 1, &state), kError);
  EXPECT_EQ(text->Evaluate(&string_param, 1, nullptr), kError);
  EXPECT_EQ(text->Evaluate(&string_param, 1, &state), kTrue);
  RuleOpcode* out_of_range = writer.MakeNumber(kNumberEquals, 3, 7, 0);
  EXPECT_EQ(out_of_range->Evaluate(&number_param, 1, &state), kError);
  // The index is checked even with the parameter flag cleared (a child can
  // rewrite its copy): the slot past the count is never read.
  const ParamView four[4] = {number_param, number_param, number_param, number_param};
  // Slot 3 of the array really exists and holds 7, the number sought, so ignoring the count of 1
  // would show up as kTrue instead of as a stray read.
  out_of_range->has_param = 0;
  EXPECT_EQ(out_of_range->Evaluate(four, 1, &state), kError);

  // A number condition on the string parameter is an error: that rule does
  // not hold, and the next rule decides.
  Evaluation e;
  RuleBuilder rule(kAskBroker);
  ASSERT_TRUE(rule.AddNumberTest(kWhen, 0, 1, kEquals));
  ASSERT_TRUE(rule.AddStringTest(kWhen, 0, L"abc"));
  ASSERT_TRUE(e.Add(std::move(rule)));
  RuleBuilder next(kFakeDenied);
  ASSERT_TRUE(next.AddStringTest(kWhen, 0, L"abc"));
  ASSERT_TRUE(e.Add(std::move(next)));
  ASSERT_TRUE(e.Finish());
  EXPECT_EQ(e.Run(L"abc"), kMatch);
  EXPECT_EQ(e.action(), kFakeDenied);
  // The first rule errs and the second plainly fails its text test; the later outcome stands, so
  // the result is kNoMatch, not kMatchError.
  EXPECT_EQ(e.Run(L"abd"), kNoMatch);

  // No list, or an empty one, matches nothing.
  RuleEvaluator none(nullptr);
  EXPECT_EQ(none.Evaluate(&number_param, 1), kNoMatch);
}

// Whatever makes a condition fail to evaluate (a parameter of the wrong type
// or past the count, negated or in an or-run), its rule never grants: the
// next rule, which has no conditions, decides.
TEST(RuleEvaluatorTest, ConditionsThatCannotBeEvaluatedNeverGrant) {
  using Conditions = bool (*)(RuleBuilder*);
  const struct {
    const char* what;
    Conditions add;
  } kCases[] = {
      {"number test on the text",
       [](RuleBuilder* r) { return r->AddNumberTest(kWhen, 0, 1, kEquals); }},
      {"negated number test on the text",
       [](RuleBuilder* r) { return r->AddNumberTest(kUnless, 0, 1, kAnyBits); }},
      {"text test on a number", [](RuleBuilder* r) { return r->AddStringTest(kWhen, 1, L"abc"); }},
      {"negated or-run on a number",
       [](RuleBuilder* r) { return r->AddStringTest(kUnless, 1, L"a*b"); }},
      {"parameter past the count",
       [](RuleBuilder* r) { return r->AddNumberTest(kWhen, 5, 0, kEquals); }},
      {"a condition that holds, then one that errs",
       [](RuleBuilder* r) {
         // A string ParamView carries number 0, so this test for 0 would hold if the type were not
         // checked first.
         return r->AddStringTest(kWhen, 0, L"abc") && r->AddNumberTest(kWhen, 0, 0, kEquals);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Evaluation e;
    RuleBuilder rule(kAskBroker);
    ASSERT_TRUE(c.add(&rule));
    ASSERT_TRUE(e.Add(std::move(rule)));
    // A rule with no conditions holds for any input, so it catches what the rule before it does
    // not grant. If an error counted as true, or as false before negation, some cases would end in
    // kAskBroker.
    ASSERT_TRUE(e.Add(RuleBuilder(kFakeDenied)));
    ASSERT_TRUE(e.Finish());
    EXPECT_EQ(e.Run(L"abc"), kMatch);
    EXPECT_EQ(e.action(), kFakeDenied);
  }
}

// The bytes of a rebased block with one prefix rule for NtCreateFile and one
// number rule with a constant for NtCreateSection; derived by hand from the
// format, everything else zero.
TEST(PolicyBlockTest, CompiledImageIsByteExact) {
  auto block = PolicyBlock::Create();
  RuleCompiler compiler(block.get());
  // The prefix rule goes to NtCreateSection and is added first, yet its list lands second: lists
  // are laid out by tag, 3 before 14, not in order of arrival.
  RuleBuilder prefix(kAskBroker);
  ASSERT_TRUE(prefix.AddStringTest(kWhen, 0, L"ab*"));
  ASSERT_TRUE(compiler.AddRule(IpcTag::kNtCreateSection, std::move(prefix)));
  RuleBuilder number(kReturnConst, 0x1122334455667788ull);
  ASSERT_TRUE(number.AddNumberTest(kUnless, 1, 5, kEquals));
  ASSERT_TRUE(compiler.AddRule(IpcTag::kNtCreateFile, std::move(number)));
  ASSERT_TRUE(compiler.Finish());

  std::vector<uint8_t> copy(kPolicyBlockSize);
  CopyPolicyBlockRebased(*block, copy.data());

  std::vector<uint8_t> expected(kPolicyBlockSize, 0);
  const auto put = [&expected](size_t offset, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
  };
  // Fifteen entries of 8 bytes and the 8-byte data size fill the first 128 bytes, so the first
  // list starts there. It takes 8 + 2 * 40 = 88 bytes, rounded up to 96 (two units of 48), which
  // puts the next list at 224.
  put(3 * 8, {0x80});                  // entry[NtCreateFile] = 128
  put(14 * 8, {0xE0});                 // entry[NtCreateSection] = 224
  put(120, {0x50, 0x5F});              // data size 24400
  put(128, {2});                       // NtCreateFile: two opcodes
  put(136, {0, 0, 1, 1, 1, 0, 0, 0});  // kNumberEquals, p[1], negated
  put(144, {5});                       //   the number
  put(176, {3, 0, 1, 0, 0, 0, 0, 0});  // kAction
  put(184, {8});                       //   kReturnConst
  put(192, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  put(224, {2});                       // NtCreateSection, 48-byte units later
  put(232, {2, 0, 1, 0, 2, 0, 0, 0});  // kStringMatch, p[0], clear context
  put(248, {2});                       //   two characters, start 0, not exact
  put(272, {3, 0, 1, 0, 0, 0, 0, 0});  // kAction
  put(280, {3});                       //   kAskBroker
  put(0x6000 - 4, {'a', 0, 'b', 0});   // pattern texts grow down from the end
  // The text offset is relative to its opcode at 232.
  expected[240] = static_cast<uint8_t>((0x6000 - 4 - 232) & 0xFF);
  // 24572 - 232 is 24340, or 0x5F14, so the bytes are 0x14 and then 0x5F; the upper six bytes of
  // args[0] stay zero.
  expected[241] = static_cast<uint8_t>((0x6000 - 4 - 232) >> 8);

  for (size_t i = 0; i < kPolicyBlockSize; ++i) {
    ASSERT_EQ(copy[i], expected[i]) << "byte " << i;
  }
  const OpcodeList* list =
      RebasedList(*reinterpret_cast<PolicyBlock*>(copy.data()), IpcTag::kNtCreateSection);
  ASSERT_NE(list, nullptr);
  const ParamView text = ParamView::String(L"ABC");
  EXPECT_EQ(RuleEvaluator(list).Evaluate(&text, 1), kMatch);

  // A copy whose entry or count points outside it yields no list.
  auto* rebased = reinterpret_cast<PolicyBlock*>(copy.data());
  rebased->entry[14] = kPolicyBlockSize;
  EXPECT_EQ(RebasedList(*rebased, IpcTag::kNtCreateSection), nullptr);
  rebased->entry[14] = 224;
  // 610 opcodes of 40 bytes are 24400, the whole data size. Starting at 232 they would end at
  // 24632, past the block's 24576.
  reinterpret_cast<OpcodeList*>(copy.data() + 224)->count = 610;
  EXPECT_EQ(RebasedList(*rebased, IpcTag::kNtCreateSection), nullptr);
  EXPECT_EQ(RebasedList(*rebased, IpcTag::kNtOpenFile), nullptr);
  reinterpret_cast<OpcodeList*>(copy.data() + 224)->count = 2;
  // Inside the block, but not a multiple of 8, as the 64-bit fields of a list require.
  rebased->entry[14] = 225;
  EXPECT_EQ(RebasedList(*rebased, IpcTag::kNtCreateSection), nullptr);
  rebased->entry[14] = 224;

  // So does one whose pattern text lies outside it or is misaligned.
  auto* opcode = reinterpret_cast<RuleOpcode*>(copy.data() + 232);
  const uint64_t text_offset = opcode->args[0];
  // The text ends exactly with the block, so moving it by 2 or adding a character runs past the
  // end. One byte further is an odd address, wrong for 2-byte characters. Twice 1 << 63 wraps to 0
  // in 64 bits, so a check on the byte count alone would pass it. Offset -240 from the opcode at
  // 232 lands 8 bytes before the block.
  const struct {
    uint64_t offset;
    uint64_t length;
  } texts[] = {
      {text_offset + 2, 2},
      {text_offset + 1, 2},
      {text_offset, 3},
      {text_offset, uint64_t{1} << 63},
      {static_cast<uint64_t>(-240), 2},
      {kPolicyBlockSize, 1},
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::Message() << "text at " << text.offset << ", " << text.length);
    opcode->args[0] = text.offset;
    opcode->args[1] = text.length;
    EXPECT_EQ(RebasedList(*rebased, IpcTag::kNtCreateSection), nullptr);
  }
  opcode->args[0] = text_offset;
  opcode->args[1] = 2;
  EXPECT_NE(RebasedList(*rebased, IpcTag::kNtCreateSection), nullptr);
}

// Fills the block with rules of one string condition each: RULES_A for
// NtCreateFile, then one for NtOpenFile, with texts that use up exactly the
// charged data size. Each text is distinct, so an overwrite shows.
struct Fill {
  std::unique_ptr<PolicyBlock> block = PolicyBlock::Create();
  std::vector<std::pair<IpcTag, std::wstring>> texts;
};

// Each rule costs two opcodes, the string test and the action; the rest of the data size goes to
// text. For rules_a = 5 that is 24400 - 6 * 80 = 23920 bytes, or 11960 characters: two rules get
// 1994 and four get 1993. The returned block is null when Finish fails.
Fill FillToCapacity(size_t rules_a) {
  Fill fill;
  const size_t rules = rules_a + 1;
  const size_t chars = (kPolicyDataSize - rules * 2 * sizeof(RuleOpcode)) / sizeof(wchar_t);
  RuleCompiler compiler(fill.block.get());
  for (size_t i = 0; i < rules; ++i) {
    const size_t length = chars / rules + (i < chars % rules ? 1 : 0);
    std::wstring text;
    // Shifted by the rule index, so two rules differ at every position they share. The letters
    // include no star, so each text compiles to one exact test.
    for (size_t k = 0; k < length; ++k) text.push_back(L'a' + (k * 7 + i) % 26);
    const IpcTag tag = i < rules_a ? IpcTag::kNtCreateFile : IpcTag::kNtOpenFile;
    RuleBuilder rule(static_cast<Verdict>(kAskBroker + (i % 2)));
    EXPECT_TRUE(rule.AddStringTest(kWhen, 0, text));
    EXPECT_TRUE(compiler.AddRule(tag, std::move(rule)));
    fill.texts.emplace_back(tag, text);
  }
  if (!compiler.Finish()) fill.block.reset();
  return fill;
}

TEST(PolicyBlockTest, FullBlockWithTwoTagsHoldsBothRulesOrFailsToFreeze) {
  // With 12 opcodes for the first tag its list needs no padding charge
  // relief, and the second tag's opcodes would reach into the texts.
  for (size_t rules_a : {5u, 6u}) {
    // Lists start at 128 and texts grow down from 24576. With 5 rules the first list takes 408
    // bytes, rounded to 432; the second ends at 560 + 88 = 648, below the texts at 656. With 6 the
    // first takes 488, rounded to 528; the second would end at 656 + 88 = 744, but the texts begin
    // at 736.
    SCOPED_TRACE(testing::Message() << rules_a << " rules for the first tag");
    Fill fill = FillToCapacity(rules_a);
    if (rules_a == 6) {
      EXPECT_EQ(fill.block, nullptr) << "the overlapping layout must not freeze";
      continue;
    }
    ASSERT_NE(fill.block, nullptr);
    for (size_t i = 0; i < fill.texts.size(); ++i) {
      const auto& [tag, text] = fill.texts[i];
      const ParamView param = ParamView::String(text);
      RuleEvaluator evaluator(fill.block->List(tag));
      ASSERT_EQ(evaluator.Evaluate(&param, 1), kMatch) << "rule " << i;
      // This tag's list holds only the last rule, index 5, so the expected action is 3 + 1 = 4,
      // kDeny.
      if (tag == IpcTag::kNtOpenFile) {
        EXPECT_EQ(evaluator.Action(), kAskBroker + (i % 2));
      }
      // Only the last character changes, so a comparison that stopped short of the stored length
      // would still report a match.
      std::wstring other = text;
      other.back() = other.back() == L'a' ? L'b' : L'a';
      const ParamView miss = ParamView::String(other);
      EXPECT_NE(RuleEvaluator(fill.block->List(tag)).Evaluate(&miss, 1), kMatch) << "rule " << i;
    }
  }
}

TEST(PolicyBlockTest, FinishFailsBeyondCapacityAndForBadTags) {
  auto block = PolicyBlock::Create();
  RuleCompiler compiler(block.get());
  // Each rule costs 80 bytes of opcodes and 1900 of text: twelve take 23760 of the 24400 bytes,
  // the thirteenth makes 25740. AddRule accepts them all; Finish reports the overflow, and the tag
  // then has no list, not a shortened one.
  for (int i = 0; i < 13; ++i) {
    RuleBuilder rule(kAskBroker);
    ASSERT_TRUE(rule.AddStringTest(kWhen, 0, std::wstring(950, L'a' + i)));
    ASSERT_TRUE(compiler.AddRule(IpcTag::kNtCreateFile, std::move(rule)));
  }
  EXPECT_FALSE(compiler.Finish());
  EXPECT_EQ(block->List(IpcTag::kNtCreateFile), nullptr);

  auto other = PolicyBlock::Create();
  RuleCompiler bad_tag(other.get());
  // The entries run from 0 to 14, so 15 is the first tag without a slot. AddRule takes it and
  // Finish refuses it.
  ASSERT_TRUE(bad_tag.AddRule(static_cast<IpcTag>(15), RuleBuilder(kAskBroker)));
  EXPECT_FALSE(bad_tag.Finish());

  auto empty = PolicyBlock::Create();
  EXPECT_TRUE(RuleCompiler(empty.get()).Finish());
}

// The system's own upper-casing of object names, for every UTF-16 unit.
TEST(UnicodeCaseTest, AgreesWithTheSystemUpcaseTable) {
  // The counter is wider than wchar_t, which has 16 bits on Windows and would wrap to 0 before
  // reaching 0x10000. Surrogate halves are compared as single units.
  for (unsigned c = 0; c < 0x10000; ++c) {
    ASSERT_EQ(static_cast<unsigned>(UpcaseUnit(static_cast<wchar_t>(c))),
              static_cast<unsigned>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c))))
        << "unit 0x" << std::hex << c;
  }
}

}  // namespace
}  // namespace sandbox
