/*
 * Builds the stability report from the snapshot, or without process data when the snapshot is
 * null, and wraps it for the minidump writer.
 */
#include "components/stability_report/snapshot_streams.h"

#include "components/stability_report/buffer_stream_data_source.h"
#include "components/stability_report/snapshot_view.h"
#include "components/stability_report/stability_report_source.h"

namespace stability_report {

std::unique_ptr<kestrel::MinidumpUserExtensionStreamDataSource> ProduceStabilityReportStream(
    const kestrel::ProcessSnapshot* snapshot) {
  const StabilityReportSource source;
  if (!snapshot) return kestrel::ToStreamDataSource(source.ProduceStreamData(nullptr));
  // The view lives only until return, so the report must be produced before then.
  const kestrel::SnapshotView view(*snapshot);
  return kestrel::ToStreamDataSource(source.ProduceStreamData(&view));
}

}  // namespace stability_report
