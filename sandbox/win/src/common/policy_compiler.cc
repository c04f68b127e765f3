/*
 * Turns rules into one fixed-size block of opcodes and checks copies of that block. Each
 * RuleBuilder uses an OpcodeWriter to put its tests and closing action in a buffer of its own;
 * RuleCompiler collects the builders per service, and Finish lays them out in the block, lists
 * growing up from the front and pattern texts down from the end. The entries hold addresses until
 * CopyPolicyBlockRebased turns them into offsets, which RebasedList then reads.
 */
#include "sandbox/win/src/common/policy_compiler.h"

#include <cstring>

namespace sandbox {

namespace {

constexpr size_t kOpcodeSize = sizeof(RuleOpcode);
// A service's list is followed by padding to whole 48-byte units.
constexpr size_t kListUnit = sizeof(OpcodeList) + sizeof(RuleOpcode);

}  // namespace

std::unique_ptr<PolicyBlock> PolicyBlock::Create() {
  auto block = std::make_unique<PolicyBlock>();
  std::memset(block.get(), 0, sizeof(PolicyBlock));
  block->data_size = kPolicyDataSize;
  return block;
}

const OpcodeList* PolicyBlock::List(IpcTag tag) const {
  const auto index = static_cast<size_t>(tag);
  // Entries are taken as addresses here, so this works on the block being built and not on a
  // rebased copy.
  if (index >= kMaxServiceCount || entry[index] == 0) return nullptr;
  return reinterpret_cast<const OpcodeList*>(static_cast<uintptr_t>(entry[index]));
}

void CopyPolicyBlockRebased(const PolicyBlock& block, void* dest) {
  std::memcpy(dest, &block, sizeof(PolicyBlock));
  auto* copy = static_cast<PolicyBlock*>(dest);
  const auto base = reinterpret_cast<uintptr_t>(&block);
  for (uint64_t& entry : copy->entry) {
    // Zero keeps meaning "no list"; a list at the start of the data area becomes 128. Pattern
    // texts need no change, as their offsets are relative to their opcodes.
    if (entry) entry -= base;
  }
}

const OpcodeList* RebasedList(const PolicyBlock& copy, IpcTag tag) {
  const auto index = static_cast<size_t>(tag);
  if (index >= kMaxServiceCount) return nullptr;
  const uint64_t offset = copy.entry[index];
  // The lower bound also rejects 0, the mark of an absent list; the upper one keeps the
  // subtraction for the room below from wrapping.
  if (offset < kPolicyListsOffset || offset > sizeof(PolicyBlock) - sizeof(OpcodeList) ||
      offset % alignof(OpcodeList) != 0) {
    return nullptr;
  }
  const auto* list =
      reinterpret_cast<const OpcodeList*>(reinterpret_cast<const uint8_t*>(&copy) + offset);
  // The copy may sit in memory a child can write: keep the opcodes inside it.
  const uint64_t room = (sizeof(PolicyBlock) - offset - sizeof(OpcodeList)) / sizeof(RuleOpcode);
  // With 40-byte opcodes, a list at offset 128 has room for (24576 - 128 - 8) / 40 = 611 of them.
  if (list->count > room) return nullptr;
  // And the pattern texts, which lie at offsets of their own.
  for (uint64_t i = 0; i < list->count; ++i) {
    const RuleOpcode& opcode = list->opcodes()[i];
    if (opcode.id != kStringMatch) continue;
    const uint64_t at = offset + sizeof(OpcodeList) + i * sizeof(RuleOpcode);
    const uint64_t text = at + opcode.args[0];  // wraps below the copy to far above it
    const uint64_t length = opcode.args[1];
    // The text's start is checked before it is subtracted, and the length is compared by division,
    // so a huge length cannot overflow a product.
    if (text % alignof(wchar_t) != 0 || text > sizeof(PolicyBlock) ||
        length > (sizeof(PolicyBlock) - text) / sizeof(wchar_t)) {
      return nullptr;
    }
  }
  return list;
}

RuleOpcode* OpcodeWriter::MakeOpcode(OpcodeKind kind, uint8_t param, uint32_t options,
                                     size_t extra) {
  const auto gap = static_cast<size_t>(bottom_ - top_);
  // The text's bytes are reserved together with the opcode, so a failure leaves both ends of the
  // buffer unmoved.
  if (gap < kOpcodeSize || gap - kOpcodeSize < extra) return nullptr;
  auto* opcode = reinterpret_cast<RuleOpcode*>(top_);
  std::memset(opcode, 0, kOpcodeSize);
  opcode->id = kind;
  opcode->has_param = 1;
  opcode->param_index = param;
  opcode->options = options;
  top_ += kOpcodeSize;
  return opcode;
}

RuleOpcode* OpcodeWriter::MakeNumber(OpcodeKind kind, uint8_t param, uint32_t number,
                                     uint32_t options) {
  RuleOpcode* opcode = MakeOpcode(kind, param, options, 0);
  if (opcode) opcode->args[0] = number;
  return opcode;
}

RuleOpcode* OpcodeWriter::MakeString(uint8_t param, std::wstring_view pattern, int32_t start,
                                     bool exact, uint32_t options) {
  if (pattern.empty()) return nullptr;
  const size_t bytes = pattern.size() * sizeof(wchar_t);
  RuleOpcode* opcode = MakeOpcode(kStringMatch, param, options, bytes);
  if (!opcode) return nullptr;
  bottom_ -= bytes;
  std::memcpy(bottom_, pattern.data(), bytes);
  // The offset counts from the opcode itself. It survives a copy of the whole buffer, but an
  // opcode moved apart from its text needs a new one.
  opcode->args[0] = static_cast<uint64_t>(bottom_ - reinterpret_cast<uint8_t*>(opcode));
  opcode->args[1] = pattern.size();
  opcode->args[2] = static_cast<uint32_t>(start);
  opcode->args[3] = exact ? 1 : 0;
  return opcode;
}

RuleOpcode* OpcodeWriter::MakeAction(Verdict action, uint64_t constant) {
  RuleOpcode* opcode = MakeOpcode(kAction, 0, 0, 0);
  if (!opcode) return nullptr;
  opcode->args[0] = action;
  opcode->args[1] = constant;
  return opcode;
}

// The zeroed buffer starts the list with count 0. The writer keeps raw pointers into it, so the
// buffer must be declared before the writer; the default move stays valid because the heap block
// does not change address.
RuleBuilder::RuleBuilder(Verdict action, uint64_t constant)
    : buffer_(new uint64_t[(sizeof(OpcodeList) + kRuleSpace) / sizeof(uint64_t)]()),
      writer_(reinterpret_cast<uint8_t*>(buffer_.get()) + sizeof(OpcodeList), kRuleSpace),
      action_(action),
      constant_(constant) {}

RuleOpcode* RuleBuilder::Count(RuleOpcode* opcode) {
  if (opcode) ++mutable_list()->count;
  return opcode;
}

bool RuleBuilder::AddStringTest(MatchSense sense, uint8_t param, std::wstring_view pattern) {
  if (done_ || pattern.empty() || pattern.find(L"**") != std::wstring_view::npos) return false;

  // Cuts the pattern at its stars: "a*b*c" becomes "a" at position 0, "b" found by scanning and
  // "c" at the end. Without a star the single segment must equal the whole text.
  std::vector<std::wstring_view> segments;
  for (size_t from = 0;;) {
    const size_t star = pattern.find(L'*', from);
    if (star == std::wstring_view::npos) {
      segments.push_back(pattern.substr(from));
      break;
    }
    segments.push_back(pattern.substr(from, star - from));
    from = star + 1;
  }
  const bool negate = (sense == kUnless);
  // A negated pattern holds as soon as one segment fails. For "a*b" the test of "a" yields true
  // when "a" is missing, and kOptOr then sends the evaluator to the action; if "a" is present, the
  // test of "b" decides.
  const uint32_t middle_options = negate ? (kOptNegate | kOptOr) : 0;
  const uint32_t last_options = (negate ? kOptNegate : 0) | kOptClearContext;
  const size_t n = segments.size();

  RuleOpcode* last_made = nullptr;
  if (n > 1 && !segments[0].empty()) {
    last_made = Count(writer_.MakeString(param, segments[0], 0, false, middle_options));
    if (!last_made) return false;
  }
  for (size_t i = 1; i + 1 < n; ++i) {
    if (segments[i].empty()) continue;
    last_made = Count(writer_.MakeString(param, segments[i], kStartScan, false, middle_options));
    if (!last_made) return false;
  }
  const std::wstring_view tail = segments[n - 1];
  if (!tail.empty()) {
    const bool whole = (n == 1);
    return Count(writer_.MakeString(param, tail, whole ? 0 : kStartAtEnd, whole, last_options)) !=
           nullptr;
  }
  // After a trailing star, as in "a*", no tail opcode exists, so the last one made must end the
  // group and clear the match position for the next test.
  if (last_made) last_made->options = last_options;
  return true;
}

bool RuleBuilder::AddNumberTest(MatchSense sense, uint8_t param, uint32_t number, NumberTest op) {
  if (done_) return false;
  OpcodeKind kind;
  if (op == kEquals) {
    kind = kNumberEquals;
  } else if (op == kAnyBits) {
    kind = kNumberAnd;
  } else {
    return false;
  }
  return Count(writer_.MakeNumber(kind, param, number, sense == kUnless ? kOptNegate : 0)) !=
         nullptr;
}

bool RuleBuilder::Finalize() {
  // A second call succeeds without appending another action.
  if (done_) return true;
  if (!Count(writer_.MakeAction(action_, constant_))) return false;
  done_ = true;
  return true;
}

bool RuleCompiler::AddRule(IpcTag tag, RuleBuilder rule) {
  if (!rule.Finalize()) return false;
  // The order of adding is kept within a service, and it matters: the evaluator stops at the first
  // action it reaches.
  rules_[tag].push_back(std::move(rule));
  return true;
}

bool RuleCompiler::Finish() {
  if (rules_.empty()) return true;
  if (Layout()) return true;
  // Layout sets entries as it goes, so a failure midway would otherwise leave some services
  // pointing at partial lists.
  for (uint64_t& entry : block_->entry) entry = 0;
  return false;
}

bool RuleCompiler::Layout() {
  auto* base = reinterpret_cast<uint8_t*>(block_);
  size_t cursor = kPolicyListsOffset;
  uint64_t free = block_->data_size;
  size_t text_cursor = sizeof(PolicyBlock);

  for (const auto& [tag, rules] : rules_) {
    const auto index = static_cast<size_t>(tag);
    if (index >= kMaxServiceCount) return false;

    // The per-opcode charge above leaves out each further list's header and
    // padding: check the whole list against the texts before writing it.
    uint64_t count = 0;
    size_t text_bytes = 0;
    for (const RuleBuilder& rule : rules) {
      const OpcodeList* list = rule.list();
      count += list->count;
      for (uint64_t i = 0; i < list->count; ++i) {
        const RuleOpcode& opcode = list->opcodes()[i];
        if (opcode.id == kStringMatch) text_bytes += opcode.PatternLength() * sizeof(wchar_t);
      }
    }
    // The first comparison keeps the subtraction in the second from wrapping.
    if (text_bytes > text_cursor ||
        cursor + sizeof(OpcodeList) + count * kOpcodeSize > text_cursor - text_bytes) {
      return false;
    }

    block_->entry[index] = reinterpret_cast<uintptr_t>(base + cursor);
    auto* out = reinterpret_cast<OpcodeList*>(base + cursor);
    RuleOpcode* next = out->opcodes();
    for (const RuleBuilder& rule : rules) {
      const OpcodeList* list = rule.list();
      const uint64_t opcode_bytes = list->count * kOpcodeSize;
      if (opcode_bytes > free) return false;
      free -= opcode_bytes;
      for (uint64_t i = 0; i < list->count; ++i, ++next) {
        const RuleOpcode& opcode = list->opcodes()[i];
        std::memcpy(next, &opcode, kOpcodeSize);
        if (opcode.id != kStringMatch) continue;
        const size_t bytes = opcode.PatternLength() * sizeof(wchar_t);
        if (bytes > free) return false;
        free -= bytes;
        text_cursor -= bytes;
        // The text is read through the rule's own opcode, because the copy still holds the offset
        // that was right in the old buffer until the next statement replaces it.
        std::memcpy(base + text_cursor, opcode.PatternText(), bytes);
        next->args[0] =
            static_cast<uint64_t>(base + text_cursor - reinterpret_cast<uint8_t*>(next));
      }
    }
    out->count = count;
    // Rounds up to the next whole unit past the opcodes, which also covers the 8-byte header.
    // Three opcodes take 120 bytes, so the cursor moves 2 * 48 + 48 = 144, enough for the 128
    // used.
    cursor += kListUnit * ((count * kOpcodeSize) / kListUnit) + kListUnit;
  }
  return true;
}

}  // namespace sandbox
