/*
 * Runs one request at a time over each channel of a memory area shared with the broker. A caller
 * takes a channel with AcquireChannel, fills its buffer, calls SignalAndWait and gives the buffer
 * back with ReleaseChannel. Channel states in the shared header arbitrate between threads, while a
 * mutex held by the broker shows whether it still lives. Once its end is noticed, broker_gone_
 * stays set and later requests fail without waiting.
 */
#include "sandbox/win/src/target/sharedmem_ipc_client.h"

#include <winternl.h>

#include <cstring>

extern "C" NTSTATUS NTAPI NtWaitForSingleObject(HANDLE handle, BOOLEAN alertable,
                                                PLARGE_INTEGER timeout);
extern "C" NTSTATUS NTAPI NtSignalAndWaitForSingleObject(HANDLE signal, HANDLE wait,
                                                         BOOLEAN alertable, PLARGE_INTEGER timeout);
extern "C" NTSTATUS NTAPI NtReleaseMutant(HANDLE mutant, PLONG previous_count);

namespace sandbox {

namespace {

constexpr NTSTATUS kStatusSuccess = 0;
// A positive status, so a plain "not negative" test would take a timeout for success; the waits
// compare for equality instead.
constexpr NTSTATUS kStatusTimeout = 0x102;
// Timeouts count units of 100 ns and a negative value means from now: -500000 is 50 ms.
constexpr int64_t kAcquireWait = -50 * 10000;   // 50 ms, relative
constexpr int64_t kAnswerWait = -1000 * 10000;  // 1 s, relative

// The state is a plain integer in shared memory, so each atomic access goes through a temporary
// reference.
std::atomic_ref<uint32_t> StateOf(ChannelHeader* header) {
  return std::atomic_ref<uint32_t>(header->state);
}

HANDLE AsHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

}  // namespace

// Members are set only after every check has passed, so a rejected area leaves channel_count_ at 0
// and AcquireChannel returns null.
SharedMemIpcClient::SharedMemIpcClient(void* area, size_t area_size, size_t channel_size) {
  auto* header = static_cast<IpcHeader*>(area);
  if (!header || area_size < sizeof(IpcHeader) || channel_size == 0) return;
  const size_t count = header->channel_count;
  if (count == 0 || count > IpcChannelCount(area_size, channel_size)) return;
  const uint64_t first = header->channels()[0].buffer_offset;
  // The first buffer must start exactly where the layout puts it for this count; later buffers are
  // found by stepping channel_size_ from there.
  if (first != IpcFirstBufferOffset(count)) return;
  header_ = header;
  first_buffer_ = static_cast<uint8_t*>(area) + first;
  channel_size_ = channel_size;
  channel_count_ = count;
  alive_mutex_ = AsHandle(header->alive_mutex);
}

// Only the exact start of a buffer counts. With a channel size of 1000, distance 2000 gives index
// 2, while 2500 leaves a remainder and gives channel_count_.
size_t SharedMemIpcClient::ChannelIndex(const uint8_t* buffer) const {
  if (!buffer || buffer < first_buffer_) return channel_count_;
  const size_t distance = static_cast<size_t>(buffer - first_buffer_);
  if (distance % channel_size_ != 0) return channel_count_;
  const size_t index = distance / channel_size_;
  return index < channel_count_ ? index : channel_count_;
}

bool SharedMemIpcClient::BrokerEnded(int64_t timeout_100ns) {
  if (broker_gone_.load()) return true;
  LARGE_INTEGER timeout;
  timeout.QuadPart = timeout_100ns;
  const NTSTATUS status = NtWaitForSingleObject(alive_mutex_, FALSE, &timeout);
  if (status == kStatusTimeout) return false;
  // The broker never releases the mutex, so getting it (abandoned or not)
  // means it has ended. Let it go again so that other threads of this
  // process get it too rather than timing out as if the broker lived.
  if (status == kStatusSuccess || status == static_cast<NTSTATUS>(STATUS_ABANDONED_WAIT_0)) {
    NtReleaseMutant(alive_mutex_, nullptr);
  }
  // Also reached when the wait fails with an error: a mutex that cannot be waited on counts as a
  // broker that has ended.
  broker_gone_.store(true);
  return true;
}

uint8_t* SharedMemIpcClient::AcquireChannel() {
  if (channel_count_ == 0) return nullptr;
  for (;;) {
    for (size_t i = 0; i < channel_count_; ++i) {
      uint32_t expected = kChannelFree;
      // The exchange lets just one thread move a channel from free to busy, so two callers cannot
      // share a buffer.
      if (StateOf(&header_->channels()[i]).compare_exchange_strong(expected, kChannelBusy)) {
        return first_buffer_ + i * channel_size_;
      }
    }
    // Doubles as the pause between scans: up to 50 ms on the mutex, then the channels are tried
    // again.
    if (BrokerEnded(kAcquireWait)) return nullptr;
  }
}

void SharedMemIpcClient::ReleaseChannel(uint8_t* buffer) {
  const size_t index = ChannelIndex(buffer);
  // A null or foreign pointer is ignored, so callers may release whatever AcquireChannel returned.
  if (index == channel_count_) return;
  StateOf(&header_->channels()[index]).store(kChannelFree);
}

SandboxResult SharedMemIpcClient::SignalAndWait(uint8_t* buffer, CallAnswer* answer) {
  if (broker_gone_.load()) return kChannelError;
  const size_t index = ChannelIndex(buffer);
  if (index == channel_count_) return kChannelError;
  ChannelHeader* channel = &header_->channels()[index];
  // The tag must be in the header before the ping event wakes the broker.
  std::memcpy(&channel->last_tag, buffer + kRequestTagOffset, sizeof(uint32_t));

  LARGE_INTEGER timeout;
  timeout.QuadPart = kAnswerWait;
  NTSTATUS status = NtSignalAndWaitForSingleObject(AsHandle(channel->ping_event),
                                                   AsHandle(channel->pong_event), FALSE, &timeout);
  // A timeout only means a slow answer while the broker lives, so the wait goes on without limit
  // in steps of one second.
  while (status != kStatusSuccess) {
    if (status != kStatusTimeout) return kChannelError;
    if (BrokerEnded(0)) {
      // AcquireChannel takes only free channels, so one in this state is passed over.
      StateOf(channel).store(kChannelAbandoned);
      return kChannelError;
    }
    timeout.QuadPart = kAnswerWait;
    // Waits without signalling again, as the ping was already sent and a second one could start
    // the request twice.
    status = NtWaitForSingleObject(AsHandle(channel->pong_event), FALSE, &timeout);
  }
  std::memcpy(answer, buffer + kRequestAnswerOffset, sizeof(*answer));
  return static_cast<SandboxResult>(answer->outcome);
}

}  // namespace sandbox
