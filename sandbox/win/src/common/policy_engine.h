// The compiled form of sandbox rules and their evaluation. Opcodes are fixed
// 40-byte records with offsets instead of pointers, so a compiled policy can
// be copied into a child whole; evaluation allocates nothing.
#ifndef SANDBOX_WIN_SRC_COMMON_POLICY_ENGINE_H_
#define SANDBOX_WIN_SRC_COMMON_POLICY_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sandbox {

// Values 0-2 are condition outcomes, 3-8 actions.
enum Verdict : uint32_t {
  kTrue = 0,
  kFalse = 1,
  kError = 2,
  kAskBroker = 3,
  kDeny = 4,
  kAlarm = 5,
  kFakeSuccess = 6,
  kFakeDenied = 7,
  kReturnConst = 8,
};
constexpr uint32_t kVerdictCount = 9;
// "true", "askBroker" and so on; null outside the table.
const char* VerdictName(uint32_t verdict);

enum OpcodeKind : uint16_t {
  kNumberEquals = 0,
  kNumberAnd = 1,
  kStringMatch = 2,
  kAction = 3,
};

constexpr uint32_t kOptNegate = 1;
constexpr uint32_t kOptClearContext = 2;
constexpr uint32_t kOptOr = 4;

enum MatchSense : uint32_t { kWhen = 0, kUnless = 1 };
enum NumberTest : uint32_t { kEquals = 0, kAnyBits = 1 };
enum MatchResult : uint32_t { kNoMatch = 0, kMatch = 1, kMatchError = 2 };

// String start positions.
constexpr int32_t kStartScan = -1;
constexpr int32_t kStartAtEnd = 0xFFFFF;

// The IPC layer uses the further types; no opcode accepts them.
enum ParamType : uint32_t {
  kInvalidParam = 0,
  kWideStringParam = 1,
  kUint32Param = 2,
  kPointerParam = 3,
  kInOutParam = 4,
};

// One call parameter as the evaluator sees it; it borrows the text.
struct ParamView {
  ParamType type = kInvalidParam;
  const wchar_t* text = nullptr;  // kWideStringParam
  size_t length = 0;              // UTF-16 units of `text`
  uint64_t number = 0;            // kUint32Param (and the address of kPointerParam)

  bool IsValid() const { return type != kInvalidParam; }
  static ParamView String(std::wstring_view text) {
    return {kWideStringParam, text.data(), text.size(), 0};
  }
  static ParamView Number(uint32_t value) { return {kUint32Param, nullptr, 0, value}; }
};

constexpr size_t kMaxParams = 9;
struct ParamList {
  uint64_t count = 0;
  ParamView parameters[kMaxParams];
};

// Carried across the opcodes of one rule.
struct MatchState {
  uint64_t position = 0;  // characters of the tested string already consumed
  uint32_t options = 0;
};

struct RuleOpcode {
  uint16_t id;
  uint8_t has_param;
  uint8_t param_index;
  uint32_t options;
  uint64_t args[4];

  Verdict Evaluate(const ParamView* params, size_t count, MatchState* state) const;

  // kStringMatch accessors; the text lies at a signed offset from the opcode.
  const wchar_t* PatternText() const {
    return reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(this) +
                                            static_cast<int64_t>(args[0]));
  }
  size_t PatternLength() const { return static_cast<size_t>(args[1]); }
  int32_t StartPosition() const { return static_cast<int32_t>(static_cast<uint32_t>(args[2])); }
  bool IsExact() const { return static_cast<uint32_t>(args[3]) == 1; }
  // kAction accessors.
  uint32_t ActionValue() const { return static_cast<uint32_t>(args[0]); }
  uint64_t Constant() const { return args[1]; }

 private:
  Verdict EvaluateStringMatch(const ParamView& param, MatchState* state) const;
};
static_assert(sizeof(RuleOpcode) == 40, "the opcode size is part of the compiled format");

// A count followed by that many opcodes.
struct OpcodeList {
  uint64_t count;

  RuleOpcode* opcodes() { return reinterpret_cast<RuleOpcode*>(this + 1); }
  const RuleOpcode* opcodes() const { return reinterpret_cast<const RuleOpcode*>(this + 1); }
};
static_assert(sizeof(OpcodeList) == 8);

// Runs the rules of one service: the first rule whose conditions hold decides.
class RuleEvaluator {
 public:
  explicit RuleEvaluator(const OpcodeList* list) : list_(list) {}

  MatchResult Evaluate(const ParamView* params, size_t count);
  // Valid after kMatch.
  Verdict Action() const { return action_; }
  uint64_t Constant() const { return constant_; }

 private:
  const OpcodeList* list_;
  Verdict action_ = kFalse;
  uint64_t constant_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_POLICY_ENGINE_H_
