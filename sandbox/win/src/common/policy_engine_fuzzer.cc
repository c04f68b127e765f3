#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/target/child_policy.h"
#include "testing/fuzzing/fuzz_input.h"

namespace {

// A condition that cannot be evaluated acts as one that does not hold: with
// every parameter invalid, LIST grants what it would if each condition were a
// number test that fails (its negation dropped, so that it stays false).
void CheckErrorsActAsFalse(const sandbox::OpcodeList& list) {
  std::vector<uint64_t> storage(1 + list.count * sizeof(sandbox::RuleOpcode) / 8);
  auto* failing = reinterpret_cast<sandbox::OpcodeList*>(storage.data());
  failing->count = list.count;
  for (uint64_t i = 0; i < list.count; ++i) {
    const sandbox::RuleOpcode& opcode = list.opcodes()[i];
    sandbox::RuleOpcode& replaced = failing->opcodes()[i];
    replaced = opcode;
    if (opcode.id == sandbox::kAction) continue;
    // An unknown opcode errs before its options apply; no test stands for it.
    if (opcode.id > sandbox::kStringMatch) return;
    replaced = {};
    replaced.id = sandbox::kNumberEquals;
    replaced.has_param = 1;
    replaced.options = opcode.options & ~static_cast<uint32_t>(sandbox::kOptNegate);
    replaced.args[0] = 1;
  }
  // Every parameter index an opcode can hold is below this count.
  static const sandbox::ParamView kInvalid[256] = {};
  const sandbox::ParamView zero = sandbox::ParamView::Number(0);
  sandbox::RuleEvaluator erring(&list);
  sandbox::RuleEvaluator false_conditions(failing);
  // Only a match grants; an error keeps the last outcome, so the two may end
  // in kMatchError and kNoMatch.
  const bool matched = erring.Evaluate(kInvalid, 256) == sandbox::kMatch;
  if (matched != (false_conditions.Evaluate(&zero, 1) == sandbox::kMatch)) std::abort();
  if (matched && (erring.Action() != false_conditions.Action() ||
                  erring.Constant() != false_conditions.Constant())) {
    std::abort();
  }
}

}  // namespace

// Input: the service tag, a parameter count, each parameter as a type byte, a
// length byte and that many bytes (UTF-16 text or a little-endian number),
// then the bytes of a rebased policy copy, which a child can overwrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteReader reader(data, size);
  const auto tag = static_cast<sandbox::IpcTag>(reader.Byte());
  const size_t count = reader.Byte() % (sandbox::kMaxParams + 1);
  std::wstring texts[sandbox::kMaxParams];
  sandbox::ParamView params[sandbox::kMaxParams];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t type = reader.Byte();
    const std::string_view bytes = reader.Bytes(reader.Byte());
    if (type % 2 == 0) {
      texts[i] = fuzzing::Utf16Units(bytes);
      params[i] = sandbox::ParamView::String(texts[i]);
    } else {
      uint32_t number = 0;
      std::memcpy(&number, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
      params[i] = sandbox::ParamView::Number(number);
    }
  }
  const std::string_view block = reader.Rest();
  auto copy = std::make_unique<sandbox::PolicyBlock>();
  std::memset(copy.get(), 0, sizeof(sandbox::PolicyBlock));
  std::memcpy(
      copy.get(), block.data(),
      block.size() < sizeof(sandbox::PolicyBlock) ? block.size() : sizeof(sandbox::PolicyBlock));
  const sandbox::ChildPolicyResult result =
      sandbox::EvaluatePolicyCopy(reinterpret_cast<const uint8_t*>(copy.get()),
                                  sizeof(sandbox::PolicyBlock), tag, params, count);
  if (result.match > sandbox::kMatchError) std::abort();
  if (const sandbox::OpcodeList* list = sandbox::RebasedList(*copy, tag)) {
    CheckErrorsActAsFalse(*list);
  }
  return 0;
}
