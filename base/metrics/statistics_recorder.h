// The process's registry of histograms by name. Histograms are never removed
// (outside tests), so the pointers it hands out stay valid.
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace base {

class HistogramBase;

class StatisticsRecorder {
 public:
  static HistogramBase* FindHistogram(std::string_view name);
  // Keeps HISTOGRAM unless one of that name exists already, in which case
  // HISTOGRAM is deleted; returns the registered one either way.
  static HistogramBase* RegisterOrDeleteDuplicate(std::unique_ptr<HistogramBase> histogram,
                                                  bool* registered);
  static size_t GetHistogramCount();
  static std::vector<HistogramBase*> GetHistograms();
  // Forgets (and deletes) every histogram; for tests that replace the store.
  static void ResetForTesting();
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
