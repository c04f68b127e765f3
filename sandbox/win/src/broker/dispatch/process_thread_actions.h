// The thread and token calls the broker makes for a child. They take no
// rules: what they can reach is bounded by the child's own process.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_PROCESS_THREAD_ACTIONS_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_PROCESS_THREAD_ACTIONS_H_

#include <windows.h>

#include <cstdint>

namespace sandbox {

struct ChildHandleResult {
  uint32_t status = 0;  // NT status, or a Windows error for CreateThreadForChild
  uint64_t child_handle = 0;
};

// Opens thread THREAD_ID of the child. The client id names the child, but
// not every system honours that, so a thread of any other process is closed
// again and answered STATUS_ACCESS_DENIED.
ChildHandleResult OpenThreadForChild(HANDLE child, DWORD child_id, uint32_t desired_access,
                                     uint32_t thread_id);

// Opens the child's own primary token.
ChildHandleResult OpenProcessTokenForChild(HANDLE child, uint32_t desired_access,
                                           uint32_t handle_attributes);

// Which step of CreateThreadForChild failed, for the broker's delegate.
enum class CreateThreadFailure { kNone, kCreate, kDuplicate };

// CreateRemoteThread in the child; status 0 or the Windows error.
ChildHandleResult CreateThreadForChild(HANDLE child, uint64_t stack_size, uint64_t start_address,
                                       uint64_t parameter, uint32_t creation_flags,
                                       CreateThreadFailure* failure);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_PROCESS_THREAD_ACTIONS_H_
