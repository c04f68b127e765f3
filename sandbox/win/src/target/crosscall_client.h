// SendRequest: packs a typed call into a channel, waits for the broker and
// copies in/out buffers back. Parameters are std::wstring_view (a string),
// uint32_t, const void* (an address in this process) or InOutBuffer.
#ifndef SANDBOX_WIN_SRC_TARGET_CROSSCALL_CLIENT_H_
#define SANDBOX_WIN_SRC_TARGET_CROSSCALL_CLIENT_H_

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "sandbox/win/src/common/crosscall_params.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"

namespace sandbox {

// Copied to the broker and back after a successful call.
struct InOutBuffer {
  void* data;
  uint32_t size;
};

namespace internal {

inline IpcInParam ToInParam(const std::wstring_view& text) {
  // A string longer than any channel still fails as kNoSpace, without
  // overflowing the byte count.
  const size_t size =
      text.size() <= kMaxChannelSize ? text.size() * sizeof(wchar_t) : kMaxChannelSize + 1;
  return {kWideStringParam, text.data(), size};
}
inline IpcInParam ToInParam(const uint32_t& number) {
  return {kUint32Param, &number, sizeof(number)};
}
inline IpcInParam ToInParam(const void* const& address) {
  return {kPointerParam, &address, sizeof(address)};
}
inline IpcInParam ToInParam(const InOutBuffer& buffer) {
  return {kInOutParam, buffer.data, buffer.size};
}

template <typename T>
constexpr bool kIsIpcParam = std::is_same_v<T, std::wstring_view> || std::is_same_v<T, uint32_t> ||
                             std::is_same_v<T, const void*> || std::is_same_v<T, InOutBuffer>;

template <typename T>
void CopyBack(const T&, const uint8_t*, uint32_t) {}
inline void CopyBack(const InOutBuffer& buffer, const uint8_t* channel, uint32_t offset) {
  if (buffer.size != 0) std::memcpy(buffer.data, channel + offset, buffer.size);
}

}  // namespace internal

template <typename... Args>
SandboxResult SendRequest(SharedMemIpcClient* client, IpcTag tag, CallAnswer* answer,
                          const Args&... args) {
  static_assert(sizeof...(Args) >= 1 && sizeof...(Args) <= kMaxIpcParams);
  static_assert((internal::kIsIpcParam<Args> && ...),
                "parameters are std::wstring_view, uint32_t, const void* or InOutBuffer");
  uint8_t* buffer = client->AcquireChannel();
  if (!buffer) return kNoSpace;
  const IpcInParam params[] = {internal::ToInParam(args)...};
  PackedRequest packed;
  const SandboxResult packing =
      PackRequest(buffer, client->channel_size(), tag, params, sizeof...(Args), &packed);
  if (packing != kOk) {
    client->ReleaseChannel(buffer);
    return packing;
  }
  const SandboxResult result = client->SignalAndWait(buffer, answer);
  if (result == kChannelError) return result;
  if (result == kOk) {
    size_t i = 0;
    (internal::CopyBack(args, buffer, packed.offsets[i++]), ...);
  }
  client->ReleaseChannel(buffer);
  return result;
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_CROSSCALL_CLIENT_H_
