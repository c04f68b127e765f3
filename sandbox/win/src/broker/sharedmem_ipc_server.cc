/*
 * Serves one child's IPC calls through shared memory. Init divides the area into channels, gives
 * each a ping and a pong event, hands the child copies and registers a pool wait on each ping. A
 * ping runs ThreadPingEventReady, which passes the request to the dispatcher, writes the answer
 * into the channel's buffer and signals pong. The callbacks use raw pointers into the channels and
 * the view, so the waits must go before either is freed.
 */
#include "sandbox/win/src/broker/sharedmem_ipc_server.h"

#include <cstring>

#include "base/logging.h"
#include "sandbox/win/src/broker/alive_mutex.h"

namespace sandbox {

namespace {

constexpr DWORD kChildEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;  // 0x100002

// The state is a plain integer in memory shared with the child, so each access goes through an
// atomic reference.
std::atomic_ref<uint32_t> StateOf(ChannelHeader* header) {
  return std::atomic_ref<uint32_t>(header->state);
}

}  // namespace

SharedMemIpcServer::SharedMemIpcServer(HANDLE target_process, DWORD target_process_id,
                                       WaitPool* pool, Dispatcher* dispatcher)
    : target_process_id_(target_process_id), pool_(pool), dispatcher_(dispatcher) {
  // If this fails, target_process_ stays invalid and Init returns false.
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), target_process, ::GetCurrentProcess(), &copy, 0,
                        FALSE, DUPLICATE_SAME_ACCESS)) {
    target_process_.Set(copy);
  } else {
    PLOG(ERROR) << "DuplicateHandle";
  }
}

SharedMemIpcServer::~SharedMemIpcServer() {
  if (!pool_->RemoveWaits(this)) {
    LOG(ERROR) << "IPC waits could not be removed; leaving the channels mapped";
    // Without these releases, the member destructors would free the channels as soon as this
    // returns.
    for (auto& channel : channels_) (void)channel.release();
    (void)view_.Take();
    return;
  }
  channels_.clear();
  view_.Reset();
}

bool SharedMemIpcServer::DuplicateIntoTarget(HANDLE handle, uint64_t* target_value) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, target_process_.Get(), &copy,
                         kChildEventAccess, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return false;
  }
  *target_value = reinterpret_cast<uintptr_t>(copy);
  return true;
}

bool SharedMemIpcServer::Init(void* area, size_t area_size, size_t channel_size) {
  const size_t count = IpcChannelCount(area_size, channel_size);
  // Existing channels mean that an earlier Init got at least as far as registering a wait, so it
  // cannot run again.
  if (count == 0 || !target_process_.is_valid() || !channels_.empty()) return false;
  HANDLE alive_mutex = GetBrokerAliveMutex();
  if (!alive_mutex) return false;

  auto* header = static_cast<IpcHeader*>(area);
  uint8_t* base = static_cast<uint8_t*>(area);
  size_t buffer_offset = IpcFirstBufferOffset(count);
  for (size_t i = 0; i < count; ++i, buffer_offset += channel_size) {
    auto channel = std::make_unique<ServerChannel>();
    // Auto-reset and initially unsignalled, so one signal releases one wait.
    channel->ping.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    channel->pong.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!channel->ping.is_valid() || !channel->pong.is_valid()) {
      PLOG(ERROR) << "CreateEventW";
      return false;
    }
    ChannelHeader* channel_header = &header->channels()[i];
    if (!DuplicateIntoTarget(channel->ping.Get(), &channel_header->ping_event) ||
        !DuplicateIntoTarget(channel->pong.Get(), &channel_header->pong_event)) {
      return false;
    }
    // The child may map the area at another address, so it gets an offset while the server keeps a
    // pointer.
    channel_header->buffer_offset = buffer_offset;
    channel_header->last_tag = 0;
    StateOf(channel_header).store(kChannelFree);
    channel->channel_size = channel_size;
    channel->buffer = base + buffer_offset;
    channel->header = channel_header;
    channel->dispatcher = dispatcher_;
    channel->client = {target_process_.Get(), target_process_id_};
    channel->ignored_pings = &ignored_pings_;
    ServerChannel* raw = channel.get();
    // The channel gets its owner before its wait exists. It lives on the heap, so RAW stays valid
    // when the vector grows.
    channels_.push_back(std::move(channel));
    if (!pool_->AddWait(this, raw->ping.Get(), &ThreadPingEventReady, raw)) return false;
  }
  if (!DuplicateIntoTarget(alive_mutex, &header->alive_mutex)) return false;
  header->channel_count = static_cast<uint32_t>(count);
  return true;
}

// static
void CALLBACK SharedMemIpcServer::ThreadPingEventReady(void* context, BOOLEAN) {
  auto* channel = static_cast<ServerChannel*>(context);
  // Only a busy channel holds a request. A ping that arrives late or twice
  // finds it answered or free and is dropped here.
  uint32_t expected = kChannelBusy;
  if (!StateOf(channel->header).compare_exchange_strong(expected, kChannelAnswered)) {
    channel->ignored_pings->fetch_add(1);
    return;
  }
  CallAnswer answer;
  HandleRequest(channel->buffer, channel->channel_size, channel->dispatcher, channel->client,
                &answer);
  // The answer is copied before pong is signalled, so a client woken by pong finds it complete.
  std::memcpy(channel->buffer + kRequestAnswerOffset, &answer, sizeof(answer));
  StateOf(channel->header).store(kChannelAnswered);
  ::SetEvent(channel->pong.Get());
}

}  // namespace sandbox
