// The stability report for a capture's process snapshot, in the shape the
// minidump writer takes.
#ifndef COMPONENTS_STABILITY_REPORT_SNAPSHOT_STREAMS_H_
#define COMPONENTS_STABILITY_REPORT_SNAPSHOT_STREAMS_H_

#include <memory>

#include "kestrel/minidump/minidump_user_extension_stream_data_source.h"
#include "kestrel/snapshot/process_snapshot.h"

namespace stability_report {

// Always a stream.
std::unique_ptr<kestrel::MinidumpUserExtensionStreamDataSource> ProduceStabilityReportStream(
    const kestrel::ProcessSnapshot* snapshot);

}  // namespace stability_report

#endif  // COMPONENTS_STABILITY_REPORT_SNAPSHOT_STREAMS_H_
