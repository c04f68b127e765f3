/*
 * Gathers memory and handle figures from Windows and turns them into a serialized stability
 * report. ProduceStreamData takes the process id and exception from the view,
 * QueryStabilityFigures collects the figures, and BuildStabilityReport fills the protobuf message
 * without calling the system itself. A figure that could not be queried travels as an empty
 * optional and ends as an unset field.
 */
#include "components/stability_report/stability_report_source.h"

#include <windows.h>

#include <psapi.h>

#include "base/win/scoped_handle.h"

namespace stability_report {
namespace {

// Reported pages are 4096 bytes whatever the system's page size is, and a partial page is dropped:
// 0x7FFF bytes give 7.
constexpr int kReportedPageShift = 12;

uint32_t BytesToReportedPages(uint64_t bytes) {
  return static_cast<uint32_t>(bytes >> kReportedPageShift);
}

}  // namespace

StabilityReport BuildStabilityReport(
    uint32_t process_id, const std::optional<kestrel::CrashedProcessView::Exception>& exception,
    const StabilityFigures& figures) {
  StabilityReport report;
  if (figures.system) {
    SystemMemoryState::WindowsMemory* memory =
        report.mutable_system_memory_state()->mutable_windows_memory();
    const SystemFigures& system = *figures.system;
    // These are already page counts, so they skip the shift used for the process's byte figures.
    memory->set_commit_limit_pages(static_cast<uint32_t>(system.commit_limit));
    // A total above the limit would wrap to a huge remainder.
    memory->set_commit_remaining_pages(static_cast<uint32_t>(
        system.commit_total < system.commit_limit ? system.commit_limit - system.commit_total : 0));
    memory->set_handle_count(static_cast<uint32_t>(system.handle_count));
  }

  ProcessState* process = report.add_process_states();
  process->set_process_id(process_id);
  // Calling the mutable accessors marks the memory state present even if no field below is set.
  ProcessState::MemoryState::WindowsMemory* memory =
      process->mutable_memory_state()->mutable_windows_memory();
  // The empty check must come before parameters[0]. The field holds 32 bits, so a 6 GiB request is
  // reported as UINT32_MAX instead of wrapping to 2 GiB.
  if (exception && exception->code == kOutOfMemoryExceptionCode && !exception->parameters.empty()) {
    const uint64_t size = exception->parameters[0];
    memory->set_failed_allocation_size(size > UINT32_MAX ? UINT32_MAX
                                                         : static_cast<uint32_t>(size));
  }
  if (figures.process_memory) {
    memory->set_private_usage_pages(BytesToReportedPages(figures.process_memory->private_usage));
    memory->set_peak_working_set_pages(
        BytesToReportedPages(figures.process_memory->peak_working_set));
    memory->set_peak_pagefile_usage_pages(
        BytesToReportedPages(figures.process_memory->peak_pagefile_usage));
  }
  if (figures.process_handle_count) {
    process->mutable_file_system_state()->mutable_windows_file_system_state()->set_handle_count(
        *figures.process_handle_count);
  }
  return report;
}

std::optional<SystemFigures> QuerySystemFigures() {
  PERFORMANCE_INFORMATION performance = {};
  // The API expects the structure to state its own size before the call.
  performance.cb = sizeof(performance);
  if (!GetPerformanceInfo(&performance, sizeof(performance))) return std::nullopt;
  return SystemFigures{performance.CommitLimit, performance.CommitTotal, performance.HandleCount};
}

StabilityFigures QueryStabilityFigures(uint32_t process_id) {
  StabilityFigures figures;
  figures.system = QuerySystemFigures();

  base::win::ScopedHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  // The system figures are already in place, so a process that cannot be opened loses only its own
  // figures.
  if (!process.is_valid()) return figures;
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  // The API is declared for the shorter structure, hence the cast; the size passed tells it to
  // fill PrivateUsage as well.
  if (GetProcessMemoryInfo(process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof(counters))) {
    figures.process_memory = ProcessMemoryFigures{
        counters.PrivateUsage, counters.PeakWorkingSetSize, counters.PeakPagefileUsage};
  }
  DWORD handle_count = 0;
  if (GetProcessHandleCount(process.Get(), &handle_count)) {
    figures.process_handle_count = handle_count;
  }
  return figures;
}

kestrel::ExtraStream StabilityReportSource::ProduceStreamData(
    const kestrel::CrashedProcessView* process) const {
  // The capture always has a snapshot; without one only the system's figures remain.
  if (!process) {
    StabilityFigures figures;
    figures.system = QuerySystemFigures();
    StabilityReport report = BuildStabilityReport(0, std::nullopt, figures);
    // BuildStabilityReport adds a process entry unconditionally; the one with the placeholder id 0
    // describes no process, so it is removed.
    report.clear_process_states();
    return kestrel::SerializeExtraStream(kStabilityReportStreamType, report);
  }
  const uint32_t process_id = process->ProcessId();
  return kestrel::SerializeExtraStream(
      kStabilityReportStreamType,
      BuildStabilityReport(process_id, process->GetException(), QueryStabilityFigures(process_id)));
}

}  // namespace stability_report
