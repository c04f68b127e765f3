/*
 * Packs a protobuf message and its stream type into an ExtraStream.
 */
#include "components/stability_report/extra_stream.h"

#include <google/protobuf/message_lite.h>

namespace kestrel {

ExtraStream SerializeExtraStream(uint32_t stream_type,
                                 const google::protobuf::MessageLite& message) {
  ExtraStream stream;
  stream.stream_type = stream_type;
  // Clearing drops any partial output; the type stays set, so callers recognise failure by the
  // empty data.
  if (!message.SerializeToString(&stream.data)) stream.data.clear();
  return stream;
}

}  // namespace kestrel
