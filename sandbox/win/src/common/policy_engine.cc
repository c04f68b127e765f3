/*
 * Evaluates compiled opcode lists against a call's parameters. RuleEvaluator walks a list in which
 * each rule is a run of tests closed by an action; RuleOpcode::Evaluate runs one opcode, and the
 * shared MatchState carries the text position from one segment of a pattern to the next and tells
 * the walker whether the current test belongs to an "or" group. The first action reached gives the
 * result.
 */
#include "sandbox/win/src/common/policy_engine.h"

#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/unicode_case.h"

namespace sandbox {

const char* IpcTagName(IpcTag tag) {
  // Indexed by tag value, so the order must follow IpcTag: 14 gives "NtCreateSection".
  static constexpr const char* kNames[kMaxServiceCount] = {"Unused",
                                                           "Ping1",
                                                           "Ping2",
                                                           "NtCreateFile",
                                                           "NtOpenFile",
                                                           "NtQueryAttributesFile",
                                                           "NtQueryFullAttributesFile",
                                                           "NtSetInfoRename",
                                                           "NtOpenThread",
                                                           "NtOpenProcessTokenEx",
                                                           "GdiDllInitialize",
                                                           "GetStockObject",
                                                           "RegisterClassW",
                                                           "CreateThread",
                                                           "NtCreateSection"};
  const auto index = static_cast<uint32_t>(tag);
  return index < kMaxServiceCount ? kNames[index] : nullptr;
}

const char* VerdictName(uint32_t verdict) {
  // Indexed by the verdict's number, so a new verdict needs its name at the same position.
  static constexpr const char* kNames[kVerdictCount] = {"true",        "false",      "error",
                                                        "askBroker",   "deny",       "alarm",
                                                        "fakeSuccess", "fakeDenied", "returnConst"};
  return verdict < kVerdictCount ? kNames[verdict] : nullptr;
}

namespace {

// A counted system string holds at most 0xFFFF bytes.
constexpr size_t kMaxCountedLength = 0xFFFF / sizeof(wchar_t);

}  // namespace

Verdict RuleOpcode::EvaluateStringMatch(const ParamView& param, MatchState* state) const {
  if (!state || param.type != kWideStringParam) return kError;
  if (param.length == 0) return kFalse;
  const size_t p = PatternLength();
  if (p == 0 || p > kMaxCountedLength) return kError;
  // A position left by another parameter's test can exceed this text.
  if (state->position >= param.length) return kFalse;
  const size_t pos = static_cast<size_t>(state->position);
  // Everything below works on the text left after the earlier segments; the position check above
  // keeps this from wrapping.
  const size_t rem = param.length - pos;
  if (rem < p) return kFalse;
  const wchar_t* window = param.text + pos;
  const wchar_t* pattern = PatternText();

  size_t found;
  const int32_t start = StartPosition();
  if (start == kStartScan) {
    size_t f = 0;
    // With 5 characters left and a pattern of 2, the offsets 0 to 3 are tried. Without a match f
    // ends at 4, and 5 - 4 < 2 reports the failure.
    for (; rem - f >= p; ++f) {
      if (EqualsIgnoringCase(window + f, pattern, p)) break;
    }
    if (rem - f < p) return kFalse;
    found = f;
  } else if (start == kStartAtEnd) {
    found = rem - p;
    if (!EqualsIgnoringCase(window + found, pattern, p)) return kFalse;
  } else if (start >= 0) {
    found = static_cast<size_t>(start);
    // An exact test must use up the remaining text: "abc" against "abcd" fails here although the
    // prefix agrees.
    if (IsExact() && p + found != rem) return kFalse;
    if (found > rem || rem - found < p) return kFalse;
    if (!EqualsIgnoringCase(window + found, pattern, p)) return kFalse;
  } else {
    return kError;
  }
  // Moves past the match, so the next segment cannot overlap it. After "a" matched at 0 in "a1b",
  // the search for "b" starts at index 1.
  state->position += found + p;
  return kTrue;
}

Verdict RuleOpcode::Evaluate(const ParamView* params, size_t count, MatchState* state) const {
  if (!params || count == 0) return kError;
  // Comes before the index check because an action reads no parameter; the caller must still pass
  // at least one.
  if (id == kAction) return static_cast<Verdict>(ActionValue());
  // Every test reads its parameter, whatever `has_param` says: a copy in a
  // child's writable memory can clear the flag and name any index.
  if (param_index >= count) return kError;
  const ParamView& param = params[param_index];

  Verdict result;
  switch (id) {
    case kNumberEquals:
      if (param.type != kUint32Param) {
        result = kError;
      } else {
        result =
            static_cast<uint32_t>(param.number) == static_cast<uint32_t>(args[0]) ? kTrue : kFalse;
      }
      break;
    case kNumberAnd:
      if (param.type != kUint32Param) {
        result = kError;
      } else {
        // One shared bit is enough: 6 and 3 share bit 2, so the test holds, while a mask of 0
        // never matches.
        result =
            (static_cast<uint32_t>(param.number) & static_cast<uint32_t>(args[0])) ? kTrue : kFalse;
      }
      break;
    case kStringMatch:
      result = EvaluateStringMatch(param, state);
      break;
    default:
      return kError;
  }

  // Runs after the test, which needs the old position, and before the negation returns. The walker
  // reads the options left here to decide whether to skip.
  if (options && state) {
    if (options & kOptClearContext) {
      state->position = 0;
      state->options = 0;
    }
    if (options & kOptOr) state->options = kOptOr;
  }
  if (options & kOptNegate) {
    if (result == kTrue) return kFalse;
    if (result == kFalse) return kTrue;
    return kError;
  }
  return result;
}

MatchResult RuleEvaluator::Evaluate(const ParamView* params, size_t count) {
  action_ = kFalse;
  constant_ = 0;
  if (!list_ || list_->count == 0) return kNoMatch;
  MatchState state;
  bool last = false;
  bool skip = false;
  const RuleOpcode* opcodes = list_->opcodes();
  for (uint64_t i = 0; i < list_->count; ++i) {
    const RuleOpcode& opcode = opcodes[i];
    if (skip) {
      if (opcode.id != kAction) continue;
      // The skipped rule ends at its action. If kOptOr was left, a true "or" test caused the skip
      // and the action is evaluated; otherwise the rule failed, and the walk resumes with the next
      // rule and a fresh state.
      const uint32_t options = state.options;
      state = MatchState();
      if (options != kOptOr) {
        skip = false;
        continue;
      }
    }
    const Verdict r = opcode.Evaluate(params, count, &state);
    switch (r) {
      case kTrue:
        last = true;
        // One true test settles an "or" group, while a plain test must be followed by the next
        // one. For a false result below it is the reverse.
        skip = (state.options == kOptOr);
        break;
      case kFalse:
        last = false;
        skip = (state.options != kOptOr);
        break;
      case kError:
        // A condition that cannot be evaluated does not hold: its rule must
        // not grant on its account. Evaluation goes on as after a false one.
        skip = (state.options != kOptOr);
        break;
      default:
        // Any other verdict can only come from an action and ends the walk, so later rules are not
        // looked at.
        action_ = r;
        constant_ = (r == kReturnConst) ? opcode.Constant() : 0;
        return kMatch;
    }
  }
  // Reaching the end with the last test true means that its conditions were not followed by a
  // deciding action.
  return last ? kMatchError : kNoMatch;
}

}  // namespace sandbox
