// The child's own check of its policy copy, made before it asks the broker:
// a request the broker would refuse is refused without any IPC.
#ifndef SANDBOX_WIN_SRC_TARGET_CHILD_POLICY_H_
#define SANDBOX_WIN_SRC_TARGET_CHILD_POLICY_H_

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/policy_engine.h"
#include "sandbox/win/src/target/target_shared_block.h"

namespace sandbox {

struct ChildPolicyResult {
  MatchResult match = kNoMatch;
  Verdict action = kFalse;  // valid for kMatch
  uint64_t constant = 0;
};

// Evaluates TAG's rules in the rebased policy copy at BLOCK (SIZE bytes; null
// for none). Allocates nothing.
ChildPolicyResult EvaluatePolicyCopy(const uint8_t* block, size_t size, IpcTag tag,
                                     const ParamView* params, size_t count);

// The same over this child's shared policy. Inline, so that the evaluation
// above builds without the shared block's OS side.
inline ChildPolicyResult EvaluateChildPolicy(IpcTag tag, const ParamView* params, size_t count) {
  return EvaluatePolicyCopy(SharedPolicy(), SharedPolicySize(), tag, params, count);
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_CHILD_POLICY_H_
