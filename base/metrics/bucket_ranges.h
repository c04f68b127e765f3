// Bucket boundaries of a histogram and their checksum. Pure code.
#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

inline constexpr int32_t kSampleTypeMax = INT32_MAX;

// The checksum stored beside a set of boundaries: zlib's CRC-32 table run
// over their little-endian bytes, the register starting at the number of
// boundaries and without the initial and final inversions.
uint32_t ComputeRangesChecksum(const int32_t* ranges, size_t count);

// Boundaries of BUCKET_COUNT buckets: 0, MINIMUM, ..., MAXIMUM, kSampleTypeMax.
// MINIMUM is at least 1 and BUCKET_COUNT at least 3.
std::vector<int32_t> ExponentialRanges(int32_t minimum, int32_t maximum, uint32_t bucket_count);
std::vector<int32_t> LinearRanges(int32_t minimum, int32_t maximum, uint32_t bucket_count);

class BucketRanges {
 public:
  explicit BucketRanges(std::vector<int32_t> ranges);

  uint32_t bucket_count() const { return static_cast<uint32_t>(ranges_.size() - 1); }
  int32_t range(size_t i) const { return ranges_[i]; }
  const std::vector<int32_t>& ranges() const { return ranges_; }
  uint32_t checksum() const { return checksum_; }
  // The bucket that holds VALUE; values outside fall into the end buckets.
  uint32_t BucketIndex(int32_t value) const;

 private:
  std::vector<int32_t> ranges_;
  uint32_t checksum_;
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
