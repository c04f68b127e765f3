#include "base/metrics/statistics_recorder.h"

#include <map>
#include <mutex>
#include <string>

#include "base/metrics/histogram.h"

namespace base {

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<HistogramBase>, std::less<>> histograms;
};

Registry& GetRegistry() {
  // Never destroyed: histograms may be recorded from threads that outlive main.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

HistogramBase* StatisticsRecorder::FindHistogram(std::string_view name) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto found = registry.histograms.find(name);
  return found == registry.histograms.end() ? nullptr : found->second.get();
}

HistogramBase* StatisticsRecorder::RegisterOrDeleteDuplicate(
    std::unique_ptr<HistogramBase> histogram, bool* registered) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto [position, inserted] = registry.histograms.try_emplace(histogram->histogram_name(), nullptr);
  if (inserted) position->second = std::move(histogram);
  *registered = inserted;
  return position->second.get();
}

size_t StatisticsRecorder::GetHistogramCount() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  return registry.histograms.size();
}

std::vector<HistogramBase*> StatisticsRecorder::GetHistograms() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  std::vector<HistogramBase*> histograms;
  for (auto& [name, histogram] : registry.histograms) histograms.push_back(histogram.get());
  return histograms;
}

void StatisticsRecorder::ResetForTesting() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.histograms.clear();
}

}  // namespace base
