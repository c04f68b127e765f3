/*
 * Joins a shared memory region to the minidump writer: each call copies the region afresh and
 * hands the bytes to a source that owns them.
 */
#include "kestrel/handler/user_stream_data_source.h"

namespace kestrel {

std::unique_ptr<MinidumpUserExtensionStreamDataSource>
UserStreamRegionDataSource::ProduceStreamData(const ProcessSnapshot*) {
  std::optional<UserStream> stream = region_.Read();
  if (!stream) return nullptr;
  return std::make_unique<BufferExtensionStreamDataSource>(stream->stream_type,
                                                           std::move(stream->data));
}

}  // namespace kestrel
