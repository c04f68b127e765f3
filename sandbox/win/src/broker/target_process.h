// The broker's hold on one launched child: its process handle, the shared
// block (IPC area, policy copy, delegate data) and the variables written
// into it.
#ifndef SANDBOX_WIN_SRC_BROKER_TARGET_PROCESS_H_
#define SANDBOX_WIN_SRC_BROKER_TARGET_PROCESS_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/sharedmem_ipc_server.h"
#include "sandbox/win/src/common/ipc_layout.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

// Writes SIZE bytes at ADDRESS of this executable into the same address of
// PROCESS. kUnexpectedCall without a process; the Windows error goes to
// *LAST_ERROR.
SandboxResult WriteTargetVariable(HANDLE process, const void* address, const void* value,
                                  size_t size, DWORD* last_error);

class TargetProcess {
 public:
  // Keeps its own duplicate of PROCESS (a failed duplication is fatal).
  TargetProcess(HANDLE process, DWORD process_id);
  TargetProcess(const TargetProcess&) = delete;
  TargetProcess& operator=(const TargetProcess&) = delete;
  // Gives the process 50 ms to end on its own, then ends it with code 1.
  ~TargetProcess();

  // Checks that the child is this executable, builds the shared block, starts
  // serving its IPC area on POOL through DISPATCHER (both outlive this
  // object) and hands the block to the child. POLICY and DELEGATE_DATA may
  // be absent.
  SandboxResult Init(const PolicyBlock* policy, std::span<const uint8_t> delegate_data,
                     size_t ipc_size, WaitPool* pool, Dispatcher* dispatcher, DWORD* last_error);

  // Whether the child runs this executable at this base, which everything
  // written at this executable's own addresses relies on.
  SandboxResult VerifyExecutable(DWORD* last_error);

  SandboxResult WriteVariable(const void* address, const void* value, size_t size,
                              DWORD* last_error) {
    return WriteTargetVariable(process_.get(), address, value, size, last_error);
  }

  HANDLE process() const { return process_.get(); }
  DWORD process_id() const { return process_id_; }
  // The broker's view of the shared block; null before Init.
  uint8_t* shared_block() const { return static_cast<uint8_t*>(view_.address); }
  size_t shared_block_size() const { return view_.size; }

 private:
  struct MappedView {
    MappedView() = default;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() {
      if (address && !handed_over) ::UnmapViewOfFile(address);
    }
    void* address = nullptr;
    size_t size = 0;
    // The IPC server unmaps it once none of its callbacks can touch it.
    bool handed_over = false;
  };

  SandboxResult CheckMarker(const volatile uint32_t* marker, DWORD* last_error);

  base::win::ScopedHandle process_;
  const DWORD process_id_;
  base::win::ScopedHandle section_;
  MappedView view_;
  // Serves [0, ipc size) of the shared block; after view_, so that it goes
  // first.
  std::unique_ptr<SharedMemIpcServer> ipc_server_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_TARGET_PROCESS_H_
