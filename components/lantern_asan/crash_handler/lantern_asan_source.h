// The Lantern-ASan analysis stream: added only when the process's sampling
// memory error detector explains the crash.
#ifndef COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_LANTERN_ASAN_SOURCE_H_
#define COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_LANTERN_ASAN_SOURCE_H_

#include <cstdint>
#include <optional>

#include "components/lantern_asan/crash_handler/crash_analyzer.h"
#include "components/stability_report/crashed_process_view.h"
#include "components/stability_report/extra_stream.h"

namespace lantern_asan {

inline constexpr uint32_t kLanternAsanStreamType = 0x4B6B0004;

// Records into "Security.LanternAsan.CrashAnalysisResult.Malloc" or ".Brickyard".
void RecordAnalysisResult(Allocator allocator, AnalysisResult result);

class LanternAsanSource {
 public:
  // Results go to the handler's histograms unless a recorder is given.
  LanternAsanSource() : record_(&RecordAnalysisResult) {}
  explicit LanternAsanSource(ResultRecorder record) : record_(std::move(record)) {}

  // None without a process or when the detector did not cause the crash.
  std::optional<kestrel::ExtraStream> ProduceStreamData(
      const kestrel::CrashedProcessView* process) const;

 private:
  ResultRecorder record_;
};

}  // namespace lantern_asan

#endif  // COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_LANTERN_ASAN_SOURCE_H_
