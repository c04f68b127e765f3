/*
 * Builds ascending bucket boundaries, spaced exponentially or linearly, and finds the bucket a
 * sample falls in. Both builders leave 0 as the first boundary and kSampleTypeMax as the last, so
 * n buckets take n + 1 entries. BucketRanges keeps such a list with its checksum.
 */
#include "base/metrics/bucket_ranges.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace base {

uint32_t ComputeRangesChecksum(const int32_t* ranges, size_t count) {
  // zlib's crc32(c, NULL, 0) returns 0, not c: an empty set needs no call.
  if (count == 0) return 0;
  std::vector<Bytef> bytes(count * sizeof(int32_t));
  for (size_t i = 0; i < count; ++i) {
    const uint32_t value = static_cast<uint32_t>(ranges[i]);
    // Lowest byte first on any machine: 258 becomes 2, 1, 0, 0.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<Bytef>(value >> (8 * b));
  }
  // zlib inverts the running value on entry and the result on exit; feeding
  // it the inverted start and inverting its answer leaves the bare update.
  const uLong start = ~static_cast<uint32_t>(count) & 0xFFFFFFFFu;
  const uLong crc = ::crc32_z(start, bytes.data(), bytes.size());
  return ~static_cast<uint32_t>(crc);
}

// Each step divides the remaining logarithmic distance evenly: 1, 64 and 8 buckets give 0, 1, 2,
// 4, 8, 16, 32, 64, kSampleTypeMax.
std::vector<int32_t> ExponentialRanges(int32_t minimum, int32_t maximum, uint32_t bucket_count) {
  minimum = std::max(minimum, 1);
  maximum = std::min(maximum, kSampleTypeMax - 1);
  bucket_count = std::max<uint32_t>(bucket_count, 3);
  std::vector<int32_t> ranges(bucket_count + 1);
  ranges[bucket_count] = kSampleTypeMax;
  const double log_max = std::log(static_cast<double>(maximum));
  int32_t current = minimum;
  ranges[1] = current;
  for (uint32_t index = 2; index < bucket_count; ++index) {
    const double log_current = std::log(static_cast<double>(current));
    const double log_next = log_current + (log_max - log_current) / (bucket_count - index);
    const int32_t next = static_cast<int32_t>(std::lround(std::exp(log_next)));
    // Rounding can repeat small values; stepping by one keeps the boundaries strictly rising.
    current = next > current ? next : current + 1;
    ranges[index] = current;
  }
  return ranges;
}

// For 1, 5 and 6 buckets: 0, 1, 2, 3, 4, 5, kSampleTypeMax.
std::vector<int32_t> LinearRanges(int32_t minimum, int32_t maximum, uint32_t bucket_count) {
  minimum = std::max(minimum, 1);
  maximum = std::min(maximum, kSampleTypeMax - 1);
  bucket_count = std::max<uint32_t>(bucket_count, 3);
  std::vector<int32_t> ranges(bucket_count + 1);
  ranges[bucket_count] = kSampleTypeMax;
  for (uint32_t index = 1; index < bucket_count; ++index) {
    const double value = (static_cast<double>(minimum) * (bucket_count - 1 - index) +
                          static_cast<double>(maximum) * (index - 1)) /
                         (bucket_count - 2);
    ranges[index] = static_cast<int32_t>(value + 0.5);
  }
  return ranges;
}

BucketRanges::BucketRanges(std::vector<int32_t> ranges)
    : ranges_(std::move(ranges)), checksum_(ComputeRangesChecksum(ranges_.data(), ranges_.size())) {
  // BucketIndex skips the first and last boundary, so it needs both.
  CHECK(ranges_.size() >= 2);
}

uint32_t BucketRanges::BucketIndex(int32_t value) const {
  // Leaving out both ends clamps outliers into the first or last bucket. With boundaries 0, 1, 2,
  // 4, 8, value 3 stops at 4 and yields index 2.
  const auto upper = std::upper_bound(ranges_.begin() + 1, ranges_.end() - 1, value);
  return static_cast<uint32_t>(upper - ranges_.begin()) - 1;
}

}  // namespace base
