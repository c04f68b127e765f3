// Compiling rules into the fixed-size policy block of one target.
#ifndef SANDBOX_WIN_SRC_COMMON_POLICY_COMPILER_H_
#define SANDBOX_WIN_SRC_COMMON_POLICY_COMPILER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/policy_engine.h"

namespace sandbox {

constexpr size_t kPolicyBlockSize = 0x6000;
// The bytes after the 128 bytes of fields and the first list's header.
constexpr uint64_t kPolicyDataSize = 24400;
constexpr size_t kPolicyListsOffset = 128;

// The compiled policy of one target. While the broker builds it the entries
// are broker addresses; a copy for a child holds offsets from its start.
struct PolicyBlock {
  uint64_t entry[kMaxServiceCount];  // the OpcodeList of each service, 0 when none
  uint64_t data_size;
  uint8_t data[kPolicyBlockSize - kPolicyListsOffset];

  // Zero-filled with the data size set.
  static std::unique_ptr<PolicyBlock> Create();
  const OpcodeList* List(IpcTag tag) const;
};
static_assert(sizeof(PolicyBlock) == kPolicyBlockSize);

// Copies a built block to DEST (kPolicyBlockSize bytes) with its entries
// rewritten as offsets, the form a child and the diagnostics read.
void CopyPolicyBlockRebased(const PolicyBlock& block, void* dest);
// The list of TAG in a rebased copy; null when absent or when it does not lie
// inside the copy.
const OpcodeList* RebasedList(const PolicyBlock& copy, IpcTag tag);

// Places 40-byte opcodes upward and pattern texts downward in one buffer.
class OpcodeWriter {
 public:
  OpcodeWriter(uint8_t* begin, size_t size) : top_(begin), bottom_(begin + size) {}

  RuleOpcode* MakeNumber(OpcodeKind kind, uint8_t param, uint32_t number, uint32_t options);
  RuleOpcode* MakeString(uint8_t param, std::wstring_view pattern, int32_t start, bool exact,
                         uint32_t options);
  RuleOpcode* MakeAction(Verdict action, uint64_t constant);

 private:
  RuleOpcode* MakeOpcode(OpcodeKind kind, uint8_t param, uint32_t options, size_t extra);

  uint8_t* top_;
  uint8_t* bottom_;
};

// The conditions and action of one rule, in a buffer of its own.
class RuleBuilder {
 public:
  static constexpr size_t kRuleSpace = 4096;

  explicit RuleBuilder(Verdict action, uint64_t constant = 0);
  RuleBuilder(RuleBuilder&&) noexcept = default;
  RuleBuilder& operator=(RuleBuilder&&) noexcept = default;
  RuleBuilder(const RuleBuilder&) = delete;
  RuleBuilder& operator=(const RuleBuilder&) = delete;

  bool AddStringTest(MatchSense sense, uint8_t param, std::wstring_view pattern);
  bool AddNumberTest(MatchSense sense, uint8_t param, uint32_t number, NumberTest op);

  // Appends the action and closes the rule; false when it does not fit.
  bool Finalize();
  bool done() const { return done_; }
  const OpcodeList* list() const { return reinterpret_cast<const OpcodeList*>(buffer_.get()); }

 private:
  OpcodeList* mutable_list() { return reinterpret_cast<OpcodeList*>(buffer_.get()); }
  RuleOpcode* Count(RuleOpcode* opcode);

  std::unique_ptr<uint64_t[]> buffer_;  // OpcodeList header plus kRuleSpace bytes
  OpcodeWriter writer_;
  Verdict action_;
  uint64_t constant_;
  bool done_ = false;
};

// Collects rules per service and lays them out in a PolicyBlock.
class RuleCompiler {
 public:
  explicit RuleCompiler(PolicyBlock* block) : block_(block) {}
  RuleCompiler(const RuleCompiler&) = delete;
  RuleCompiler& operator=(const RuleCompiler&) = delete;

  bool AddRule(IpcTag tag, RuleBuilder rule);
  // Fills the block; on failure its entries are left empty.
  bool Finish();

 private:
  bool Layout();

  std::map<IpcTag, std::vector<RuleBuilder>> rules_;
  PolicyBlock* block_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_POLICY_COMPILER_H_
