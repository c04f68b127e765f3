// Recording by name. Each call finds (or creates) the histogram in the
// process's registry; with a global store set, new histograms live in it.
#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <cstdint>
#include <string_view>

namespace base {

// Values 0 to EXCLUSIVE_MAX - 1, one bucket each.
void UmaHistogramEnumeration(std::string_view name, int32_t sample, int32_t exclusive_max);
void UmaHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max);
void UmaHistogramBoolean(std::string_view name, bool sample);
// Exponential buckets from MIN to EXCLUSIVE_MAX.
void UmaHistogramCustomCounts(std::string_view name, int32_t sample, int32_t min,
                              int32_t exclusive_max, uint32_t buckets);
void UmaHistogramCounts100(std::string_view name, int32_t sample);
void UmaHistogramSparse(std::string_view name, int32_t sample);
// The same, marked as stability histograms.
void UmaStabilityHistogramSparse(std::string_view name, int32_t sample);
void UmaStabilityHistogramEnumeration(std::string_view name, int32_t sample, int32_t exclusive_max);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
