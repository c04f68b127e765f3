// One extra minidump stream as a source yields it: its type and bytes.
#ifndef COMPONENTS_STABILITY_REPORT_EXTRA_STREAM_H_
#define COMPONENTS_STABILITY_REPORT_EXTRA_STREAM_H_

#include <cstdint>
#include <string>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace kestrel {

struct ExtraStream {
  uint32_t stream_type = 0;
  std::string data;
};

// The message's wire bytes; empty when it cannot be serialised (over 2 GiB).
ExtraStream SerializeExtraStream(uint32_t stream_type,
                                 const google::protobuf::MessageLite& message);

}  // namespace kestrel

#endif  // COMPONENTS_STABILITY_REPORT_EXTRA_STREAM_H_
