/*
 * Records one sample by histogram name: each helper picks a layout and flags, has the factory find
 * or create the histogram, and adds the sample to it. The layout arguments matter only on the
 * first use of a name, since later calls get the registered histogram.
 */
#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"

namespace base {

void UmaHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) {
  // With exclusive_max 6 there are 7 buckets: one each for 0 to 5, and a last one for 6 and above.
  LinearHistogram::FactoryGet(name, 1, exclusive_max, exclusive_max + 1, kUmaTargetedHistogramFlag)
      ->Add(sample);
}

void UmaHistogramEnumeration(std::string_view name, int32_t sample, int32_t exclusive_max) {
  UmaHistogramExactLinear(name, sample, exclusive_max);
}

void UmaStabilityHistogramEnumeration(std::string_view name, int32_t sample,
                                      int32_t exclusive_max) {
  LinearHistogram::FactoryGet(name, 1, exclusive_max, exclusive_max + 1, kUmaStabilityHistogramFlag)
      ->Add(sample);
}

void UmaHistogramBoolean(std::string_view name, bool sample) {
  BooleanHistogram::FactoryGet(name, kUmaTargetedHistogramFlag)->Add(sample ? 1 : 0);
}

void UmaHistogramCustomCounts(std::string_view name, int32_t sample, int32_t min,
                              int32_t exclusive_max, uint32_t buckets) {
  // The last bucket starts at exclusive_max - 1, so with 100 the samples 99 and 100 share it.
  Histogram::FactoryGet(name, min, exclusive_max - 1, buckets, kUmaTargetedHistogramFlag)
      ->Add(sample);
}

void UmaHistogramCounts100(std::string_view name, int32_t sample) {
  UmaHistogramCustomCounts(name, sample, 1, 100, 50);
}

void UmaHistogramSparse(std::string_view name, int32_t sample) {
  SparseHistogram::FactoryGet(name, kUmaTargetedHistogramFlag)->Add(sample);
}

void UmaStabilityHistogramSparse(std::string_view name, int32_t sample) {
  SparseHistogram::FactoryGet(name, kUmaStabilityHistogramFlag)->Add(sample);
}

}  // namespace base
