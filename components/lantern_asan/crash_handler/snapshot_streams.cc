/*
 * Adapts a process snapshot to the view the analysis reads, runs the analysis with the default
 * histogram recorder, and moves the resulting bytes into a data source that the caller owns.
 */
#include "components/lantern_asan/crash_handler/snapshot_streams.h"

#include "components/lantern_asan/crash_handler/lantern_asan_source.h"
#include "components/stability_report/buffer_stream_data_source.h"
#include "components/stability_report/snapshot_view.h"

namespace lantern_asan {

std::unique_ptr<kestrel::MinidumpUserExtensionStreamDataSource> ProduceLanternAsanStream(
    const kestrel::ProcessSnapshot* snapshot) {
  if (!snapshot) return nullptr;
  const kestrel::SnapshotView view(*snapshot);
  std::optional<kestrel::ExtraStream> stream = LanternAsanSource().ProduceStreamData(&view);
  if (!stream) return nullptr;
  return kestrel::ToStreamDataSource(std::move(*stream));
}

}  // namespace lantern_asan
