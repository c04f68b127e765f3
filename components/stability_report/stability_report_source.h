// The stability report stream: the crashed process's and the system's memory
// figures, added to every dump.
#ifndef COMPONENTS_STABILITY_REPORT_STABILITY_REPORT_SOURCE_H_
#define COMPONENTS_STABILITY_REPORT_STABILITY_REPORT_SOURCE_H_

#include <cstdint>
#include <optional>

#include "components/stability_report/crashed_process_view.h"
#include "components/stability_report/extra_stream.h"
#include "components/stability_report/stability_report.pb.h"

namespace stability_report {

inline constexpr uint32_t kStabilityReportStreamType = 0x4B6B0002;
// The out-of-memory termination; its first parameter is the failed request's size.
inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

struct SystemFigures {
  // In the system's pages.
  uint64_t commit_limit = 0;
  uint64_t commit_total = 0;
  uint64_t handle_count = 0;
};

struct ProcessMemoryFigures {
  // In bytes.
  uint64_t private_usage = 0;
  uint64_t peak_working_set = 0;
  uint64_t peak_pagefile_usage = 0;
};

// Figures that could not be queried are absent and leave their fields out.
struct StabilityFigures {
  std::optional<SystemFigures> system;
  std::optional<ProcessMemoryFigures> process_memory;
  std::optional<uint32_t> process_handle_count;
};

StabilityReport BuildStabilityReport(
    uint32_t process_id, const std::optional<kestrel::CrashedProcessView::Exception>& exception,
    const StabilityFigures& figures);

std::optional<SystemFigures> QuerySystemFigures();
// Queries the system and the process by id; every query may fail alone.
StabilityFigures QueryStabilityFigures(uint32_t process_id);

class StabilityReportSource {
 public:
  // Always yields a stream.
  kestrel::ExtraStream ProduceStreamData(const kestrel::CrashedProcessView* process) const;
};

}  // namespace stability_report

#endif  // COMPONENTS_STABILITY_REPORT_STABILITY_REPORT_SOURCE_H_
