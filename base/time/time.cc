#include "base/time/time.h"

#include <windows.h>

namespace base {

int64_t MonotonicMicroseconds() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  // Split to avoid overflowing the product on machines with long uptimes.
  const int64_t seconds = now.QuadPart / frequency;
  const int64_t rest = now.QuadPart % frequency;
  return seconds * 1000000 + rest * 1000000 / frequency;
}

}  // namespace base
