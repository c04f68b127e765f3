// The sandboxed child's view of the block its broker shared with it: the IPC
// area, then the policy copy, then the delegate data.
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_SHARED_BLOCK_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_SHARED_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace sandbox {

struct SharedBlockView {
  uint8_t* base = nullptr;
  size_t size = 0;  // IPC area + policy + delegate data
};

// Maps the block on first use and keeps it for the process's life. Empty
// outside a sandboxed child or when the mapping fails. Safe on any thread
// and while the loader runs: it calls ntdll only.
SharedBlockView GetSharedBlock();

// Parts of the block; null when absent.
uint8_t* SharedIpcArea();
const uint8_t* SharedPolicy();
size_t SharedPolicySize();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_SHARED_BLOCK_H_
