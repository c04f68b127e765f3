// An extra stream's bytes handed to the minidump writer in one piece.
#ifndef COMPONENTS_STABILITY_REPORT_BUFFER_STREAM_DATA_SOURCE_H_
#define COMPONENTS_STABILITY_REPORT_BUFFER_STREAM_DATA_SOURCE_H_

#include <memory>
#include <string>

#include "components/stability_report/extra_stream.h"
#include "kestrel/minidump/minidump_user_extension_stream_data_source.h"

namespace kestrel {

// Owns the bytes, so they stay valid until the writer asks for them, however long after the
// ExtraStream is gone. They do not change after construction, so the size reported matches what is
// later read.
class BufferStreamDataSource : public MinidumpUserExtensionStreamDataSource {
 public:
  BufferStreamDataSource(uint32_t stream_type, std::string data)
      : MinidumpUserExtensionStreamDataSource(stream_type), data_(std::move(data)) {}

  size_t StreamDataSize() override { return data_.size(); }
  bool ReadStreamData(Delegate* delegate) override {
    // Passes everything in a single call and returns the delegate's verdict as its own.
    return delegate->ExtensionStreamDataSourceRead(data_.data(), data_.size());
  }

 private:
  std::string data_;
};

inline std::unique_ptr<MinidumpUserExtensionStreamDataSource> ToStreamDataSource(
    ExtraStream stream) {
  // Takes the stream by value, so a caller that moves it in avoids copying the bytes.
  return std::make_unique<BufferStreamDataSource>(stream.stream_type, std::move(stream.data));
}

}  // namespace kestrel

#endif  // COMPONENTS_STABILITY_REPORT_BUFFER_STREAM_DATA_SOURCE_H_
