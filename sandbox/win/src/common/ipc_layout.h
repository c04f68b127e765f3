// The byte layout of the IPC area at the start of a child's shared block and
// of the requests inside its channels. Both processes run this executable,
// but the child is untrusted: the broker reads these records only through
// the checks in crosscall_params.h.
#ifndef SANDBOX_WIN_SRC_COMMON_IPC_LAYOUT_H_
#define SANDBOX_WIN_SRC_COMMON_IPC_LAYOUT_H_

#include <cstddef>
#include <cstdint>

namespace sandbox {

constexpr size_t kIpcAreaSize = 8192;
constexpr size_t kIpcChannelSize = 1024;
// The broker's private copy of a request is this large.
constexpr size_t kMaxChannelSize = 1024;
constexpr size_t kMaxIpcParams = 9;

enum ChannelState : uint32_t {
  kChannelFree = 1,
  kChannelBusy = 2,
  kChannelAnswered = 3,
  kChannelAbandoned = 5,
};

struct ChannelHeader {
  uint64_t buffer_offset;  // from the start of the area
  uint32_t state;          // ChannelState; changed only atomically
  uint32_t reserved0;
  uint64_t ping_event;  // handle values valid in the child
  uint64_t pong_event;
  uint32_t last_tag;  // informational
  uint32_t reserved1;
};
static_assert(sizeof(ChannelHeader) == 40);

struct IpcHeader {
  uint32_t channel_count;
  uint32_t reserved;
  uint64_t alive_mutex;  // the child's handle of the broker's alive mutex
  ChannelHeader* channels() { return reinterpret_cast<ChannelHeader*>(this + 1); }
};
static_assert(sizeof(IpcHeader) == 16);

struct CallAnswer {
  uint32_t tag;
  uint32_t outcome;  // SandboxResult
  uint32_t status;   // NT status or Windows error of the brokered operation
  uint32_t extended_count;
  uint64_t handle;  // valid in the child
  uint64_t extended[8];
};
static_assert(sizeof(CallAnswer) == 88);

struct ParamSlot {
  uint32_t type;    // ParamType
  uint32_t offset;  // from the start of the request
  uint32_t size;
};
static_assert(sizeof(ParamSlot) == 12);

// Request offsets inside a channel buffer.
constexpr size_t kRequestTagOffset = 0;
constexpr size_t kRequestInOutOffset = 4;
constexpr size_t kRequestAnswerOffset = 8;
constexpr size_t kRequestCountOffset = 96;
constexpr size_t kRequestSlotsOffset = 104;
constexpr size_t kMinChannelSize = 104;

// Slots 0..count-1 describe the parameters; slot `count` holds only the end
// offset, so the first parameter starts right after it.
constexpr size_t RequestHeaderSize(size_t count) {
  return kRequestSlotsOffset + sizeof(ParamSlot) * (count + 1);
}
static_assert(RequestHeaderSize(1) == 128 && RequestHeaderSize(9) == 224);

// Channel count for an area; 0 when the sizes are not acceptable.
constexpr size_t IpcChannelCount(size_t area_size, size_t channel_size) {
  if (channel_size == 0 || channel_size % 32 != 0 || channel_size > area_size) return 0;
  if (area_size < sizeof(IpcHeader) + channel_size + sizeof(ChannelHeader)) return 0;
  return (area_size - sizeof(IpcHeader)) / (channel_size + sizeof(ChannelHeader));
}
constexpr size_t IpcFirstBufferOffset(size_t channel_count) {
  return sizeof(IpcHeader) + sizeof(ChannelHeader) * channel_count;
}
static_assert(IpcChannelCount(kIpcAreaSize, kIpcChannelSize) == 7);
static_assert(IpcFirstBufferOffset(7) == 296);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_IPC_LAYOUT_H_
