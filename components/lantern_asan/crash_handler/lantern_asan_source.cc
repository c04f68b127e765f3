/*
 * Runs the analyzer over a crashed process, handing it the recorder for its results, and turns an
 * explained crash into log lines and a serialised stream.
 */
#include "components/lantern_asan/crash_handler/lantern_asan_source.h"

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"

namespace lantern_asan {

void RecordAnalysisResult(Allocator allocator, AnalysisResult result) {
  // Any allocator other than kMalloc is counted under the Brickyard name.
  base::UmaHistogramEnumeration(allocator == Allocator::kMalloc
                                    ? "Security.LanternAsan.CrashAnalysisResult.Malloc"
                                    : "Security.LanternAsan.CrashAnalysisResult.Brickyard",
                                static_cast<int32_t>(result), kAnalysisResultBoundary);
}

std::optional<kestrel::ExtraStream> LanternAsanSource::ProduceStreamData(
    const kestrel::CrashedProcessView* process) const {
  if (!process) return std::nullopt;
  Crash crash;
  AnalyzeCrash(*process, record_, &crash);
  // The test is for the field's presence, not its value: an analysis that leaves it unset yields
  // no stream.
  if (!crash.has_missing_metadata()) return std::nullopt;
  for (const std::string& line : DescribeCrash(crash)) LOG(ERROR) << line;
  return kestrel::SerializeExtraStream(kLanternAsanStreamType, crash);
}

}  // namespace lantern_asan
