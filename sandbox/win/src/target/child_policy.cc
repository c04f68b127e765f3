/*
 * Evaluates one service's rules against the child's own copy of the policy. The service index,
 * block bounds and parameters are checked before the opcode list is located and run, and each
 * early return gives the default-constructed result.
 */
#include "sandbox/win/src/target/child_policy.h"

#include "sandbox/win/src/common/policy_compiler.h"

namespace sandbox {

ChildPolicyResult EvaluatePolicyCopy(const uint8_t* block, size_t size, IpcTag tag,
                                     const ParamView* params, size_t count) {
  ChildPolicyResult result;
  const auto index = static_cast<size_t>(tag);
  if (index < 1 || index >= kMaxServiceCount) return result;
  if (!block || size < sizeof(PolicyBlock)) return result;
  const auto* policy = reinterpret_cast<const PolicyBlock*>(block);
  // The copy lies in memory this child can write: read each field once.
  const uint64_t entry = static_cast<const volatile uint64_t*>(policy->entry)[index];
  const uint64_t data_size = *static_cast<const volatile uint64_t*>(&policy->data_size);
  // An entry of 0 means that the service has no rules here.
  if (entry == 0 || entry > data_size || data_size > size) return result;
  for (size_t i = 0; i < count; ++i) {
    if (!params[i].IsValid()) return result;
  }
  const OpcodeList* list = RebasedList(*policy, tag);
  if (!list) return result;
  RuleEvaluator evaluator(list);
  result.match = evaluator.Evaluate(params, count);
  // Action and constant belong to the rule that matched, so they are read only after a match.
  if (result.match == kMatch) {
    result.action = evaluator.Action();
    result.constant = evaluator.Constant();
  }
  return result;
}

}  // namespace sandbox
