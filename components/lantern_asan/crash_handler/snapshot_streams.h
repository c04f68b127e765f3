// The Lantern-ASan analysis for a capture's process snapshot, in the shape the
// minidump writer takes.
#ifndef COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_SNAPSHOT_STREAMS_H_
#define COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_SNAPSHOT_STREAMS_H_

#include <memory>

#include "kestrel/minidump/minidump_user_extension_stream_data_source.h"
#include "kestrel/snapshot/process_snapshot.h"

namespace lantern_asan {

// Null without a snapshot or when the detector did not cause the crash.
std::unique_ptr<kestrel::MinidumpUserExtensionStreamDataSource> ProduceLanternAsanStream(
    const kestrel::ProcessSnapshot* snapshot);

}  // namespace lantern_asan

#endif  // COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_SNAPSHOT_STREAMS_H_
