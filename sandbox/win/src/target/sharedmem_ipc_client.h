// The child's side of the IPC area: takes a free channel, signals the broker
// and waits for its answer, noticing when the broker has gone. Allocates
// nothing, since it runs inside intercepted system calls.
#ifndef SANDBOX_WIN_SRC_TARGET_SHAREDMEM_IPC_CLIENT_H_
#define SANDBOX_WIN_SRC_TARGET_SHAREDMEM_IPC_CLIENT_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/ipc_layout.h"
#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

class SharedMemIpcClient {
 public:
  // AREA is the mapped IPC area laid out by the broker. An area whose header
  // does not fit AREA_SIZE gives a client without channels.
  SharedMemIpcClient(void* area, size_t area_size = kIpcAreaSize,
                     size_t channel_size = kIpcChannelSize);
  SharedMemIpcClient(const SharedMemIpcClient&) = delete;
  SharedMemIpcClient& operator=(const SharedMemIpcClient&) = delete;

  // A free channel's buffer, waiting while all are busy; null without
  // channels or once the broker is gone.
  uint8_t* AcquireChannel();
  // Sends the request in BUFFER and copies the answer out.
  SandboxResult SignalAndWait(uint8_t* buffer, CallAnswer* answer);
  void ReleaseChannel(uint8_t* buffer);

  size_t channel_size() const { return channel_size_; }
  size_t channel_count() const { return channel_count_; }
  bool broker_gone() const { return broker_gone_.load(); }

 private:
  // Index of BUFFER, or channel_count_ when it is not a channel buffer.
  size_t ChannelIndex(const uint8_t* buffer) const;
  // True when a wait on the alive mutex shows the broker has ended.
  bool BrokerEnded(int64_t timeout_100ns);

  IpcHeader* header_ = nullptr;
  uint8_t* first_buffer_ = nullptr;
  size_t channel_size_ = 0;
  size_t channel_count_ = 0;
  HANDLE alive_mutex_ = nullptr;
  // Once set, every call fails at once. The mutex handle itself stays open:
  // another thread may be waiting on it.
  std::atomic<bool> broker_gone_{false};
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SHAREDMEM_IPC_CLIENT_H_
