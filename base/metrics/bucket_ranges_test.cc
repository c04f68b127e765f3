/*
 * Pins the boundary checksum against zlib's crc32, a fixed value and an empty input, then checks
 * that linear and exponential layouts start at 0, rise strictly to kSampleTypeMax and map values
 * to the right buckets.
 */
#include "base/metrics/bucket_ranges.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(BucketRangesTest, ChecksumIsTheBareCrcUpdateSeededWithTheBoundaryCount) {
  const int32_t ranges[] = {1, 2};
  const Bytef bytes[] = {1, 0, 0, 0, 2, 0, 0, 0};
  // zlib inverts the register on entry and on exit. Passing ~2 therefore starts it at the count 2,
  // and the outer ~ takes back the final inversion.
  const uint32_t expected = ~static_cast<uint32_t>(::crc32(~2u & 0xFFFFFFFFu, bytes, 8));
  EXPECT_EQ(ComputeRangesChecksum(ranges, 2), expected);
  EXPECT_NE(ComputeRangesChecksum(ranges, 2), static_cast<uint32_t>(::crc32(2, bytes, 8)));
  // Python: ~zlib.crc32(struct.pack('<2i', 1, 2), ~2 & 0xffffffff) & 0xffffffff
  EXPECT_EQ(ComputeRangesChecksum(ranges, 2), 0x2486CF68u);
  EXPECT_EQ(ComputeRangesChecksum(nullptr, 0), 0u);
}

TEST(BucketRangesTest, LayoutsRunFromMinimumToMaximumAndIndexByUpperBound) {
  struct Case {
    std::vector<int32_t> ranges;
    int32_t minimum, maximum;
  } cases[] = {
      {LinearRanges(1, 101, 21), 1, 101},
      {LinearRanges(1, 6, 7), 1, 6},
      {ExponentialRanges(0, 20971519, 50), 1, 20971519},
      {ExponentialRanges(1, 99, 50), 1, 99},
  };
  for (const Case& c : cases) {
    const BucketRanges ranges(c.ranges);
    const uint32_t n = ranges.bucket_count();
    EXPECT_EQ(ranges.range(0), 0);
    EXPECT_EQ(ranges.range(1), c.minimum);
    EXPECT_EQ(ranges.range(n - 1), c.maximum);
    EXPECT_EQ(ranges.range(n), kSampleTypeMax);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_LT(ranges.range(i), ranges.range(i + 1)) << i;
      // A boundary belongs to the bucket it opens: with LinearRanges(1, 6, 7) the value 3 is in
      // bucket 3, not 2.
      EXPECT_EQ(ranges.BucketIndex(ranges.range(i)), i);
    }
    EXPECT_EQ(ranges.BucketIndex(-5), 0u);
    EXPECT_EQ(ranges.BucketIndex(kSampleTypeMax), n - 1);
  }
  // Exact linear buckets: one per value.
  EXPECT_EQ(LinearRanges(1, 6, 7), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, kSampleTypeMax}));
}

}  // namespace
}  // namespace base
