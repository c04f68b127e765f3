// Points in time (since 1970-01-01 UTC) and durations as the snapshots report them.
#ifndef KESTREL_SNAPSHOT_TIME_VALUE_H_
#define KESTREL_SNAPSHOT_TIME_VALUE_H_

#include <cstdint>

namespace kestrel {

struct TimeValue {
  bool operator==(const TimeValue& other) const = default;

  int64_t seconds = 0;
  int32_t microseconds = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_TIME_VALUE_H_
