// The broker's side of one child's IPC area: a pool wait per channel that
// serves the child's requests through the dispatcher.
#ifndef SANDBOX_WIN_SRC_BROKER_SHAREDMEM_IPC_SERVER_H_
#define SANDBOX_WIN_SRC_BROKER_SHAREDMEM_IPC_SERVER_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/scoped_mapped_view.h"
#include "sandbox/win/src/broker/wait_pool.h"
#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/common/ipc_layout.h"

namespace sandbox {

class SharedMemIpcServer {
 public:
  // TARGET_PROCESS needs PROCESS_DUP_HANDLE; the server keeps its own
  // duplicate. POOL and DISPATCHER must outlive the server.
  SharedMemIpcServer(HANDLE target_process, DWORD target_process_id, WaitPool* pool,
                     Dispatcher* dispatcher);
  SharedMemIpcServer(const SharedMemIpcServer&) = delete;
  SharedMemIpcServer& operator=(const SharedMemIpcServer&) = delete;
  // Removes the waits first; if that fails, callbacks may still run, so the
  // channels and the view are then left alive rather than freed under them.
  ~SharedMemIpcServer();

  // Lays out the channels in AREA and starts serving them. False if the
  // sizes are unacceptable or an event cannot be made or handed to the child.
  bool Init(void* area, size_t area_size, size_t channel_size);
  // The server unmaps VIEW once no callback can touch it any more.
  void AdoptView(ScopedMappedView view) { view_ = std::move(view); }

  size_t channel_count() const { return channels_.size(); }
  // Pings that found their channel not busy (late or repeated pings).
  uint32_t ignored_pings() const { return ignored_pings_.load(); }

 private:
  struct ServerChannel {
    base::win::ScopedHandle ping;
    base::win::ScopedHandle pong;
    size_t channel_size = 0;
    uint8_t* buffer = nullptr;
    ChannelHeader* header = nullptr;
    Dispatcher* dispatcher = nullptr;
    ClientInfo client;
    std::atomic<uint32_t>* ignored_pings = nullptr;
  };

  static void CALLBACK ThreadPingEventReady(void* context, BOOLEAN timed_out);
  bool DuplicateIntoTarget(HANDLE handle, uint64_t* target_value);

  base::win::ScopedHandle target_process_;
  const DWORD target_process_id_;
  WaitPool* const pool_;
  Dispatcher* const dispatcher_;
  std::vector<std::unique_ptr<ServerChannel>> channels_;
  ScopedMappedView view_;
  std::atomic<uint32_t> ignored_pings_{0};
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_SHAREDMEM_IPC_SERVER_H_
