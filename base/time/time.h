// Monotonic time: signed 64-bit microseconds of the performance counter.
#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <cstdint>

namespace base {

int64_t MonotonicMicroseconds();

}  // namespace base

#endif  // BASE_TIME_TIME_H_
