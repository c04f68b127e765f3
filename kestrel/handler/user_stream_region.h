// A block of shared memory that another process fills and that the handler
// copies into every minidump as one extra stream ("USTR" regions).
#ifndef KESTREL_HANDLER_USER_STREAM_REGION_H_
#define KESTREL_HANDLER_USER_STREAM_REGION_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win/scoped_mapped_view.h"

namespace kestrel {

inline constexpr uint32_t kUserStreamRegionMagic = 0x52545355;  // "USTR"
inline constexpr uint32_t kUserStreamRegionVersion = 1;
inline constexpr int kUserStreamReadAttempts = 10;

struct UserStream {
  uint32_t stream_type = 0;
  std::vector<uint8_t> data;
};

// One consistent copy of the region's stream, read under the writer's
// sequence protocol (odd while it writes); none when the region is malformed
// or kept changing for every attempt.
std::optional<UserStream> ReadUserStream(const volatile uint8_t* region, size_t size);

// The handle and size of a "--user-stream-region=HANDLE,SIZE" value.
struct UserStreamRegionArgument {
  uint32_t handle_value = 0;
  uint32_t size = 0;
};
std::optional<UserStreamRegionArgument> ParseUserStreamRegionArgument(std::string_view value);

// A region handed to this process as an inherited section handle, mapped
// read-only. Only a data section that this process cannot write is taken.
class UserStreamRegion {
 public:
  static std::optional<UserStreamRegion> Map(const UserStreamRegionArgument& argument);

  std::optional<UserStream> Read() const;

 private:
  UserStreamRegion(base::win::ScopedMappedView view, size_t size)
      : view_(std::move(view)), size_(size) {}

  base::win::ScopedMappedView view_;
  size_t size_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_HANDLER_USER_STREAM_REGION_H_
