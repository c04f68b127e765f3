// A source of one extra minidump stream per capture.
#ifndef KESTREL_HANDLER_USER_STREAM_DATA_SOURCE_H_
#define KESTREL_HANDLER_USER_STREAM_DATA_SOURCE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kestrel/handler/user_stream_region.h"
#include "kestrel/minidump/minidump_user_extension_stream_data_source.h"
#include "kestrel/snapshot/process_snapshot.h"

namespace kestrel {

class UserStreamDataSource {
 public:
  virtual ~UserStreamDataSource() = default;  // slot 0
  // The stream to add to the dump of PROCESS_SNAPSHOT, or null for none.
  // Called concurrently for different clients.
  virtual std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      const ProcessSnapshot* process_snapshot) = 0;  // slot 1
};

using UserStreamDataSources = std::vector<std::unique_ptr<UserStreamDataSource>>;

// Stream data copied out beforehand, so that writing it cannot fail part-way.
class BufferExtensionStreamDataSource final : public MinidumpUserExtensionStreamDataSource {
 public:
  BufferExtensionStreamDataSource(uint32_t stream_type, std::vector<uint8_t> data)
      : MinidumpUserExtensionStreamDataSource(stream_type), data_(std::move(data)) {}

  size_t StreamDataSize() override { return data_.size(); }
  bool ReadStreamData(Delegate* delegate) override {
    return delegate->ExtensionStreamDataSourceRead(data_.data(), data_.size());
  }

 private:
  std::vector<uint8_t> data_;
};

// Copies a "USTR" region's stream into every dump, when it is consistent.
class UserStreamRegionDataSource final : public UserStreamDataSource {
 public:
  explicit UserStreamRegionDataSource(UserStreamRegion region) : region_(std::move(region)) {}

  std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      const ProcessSnapshot* process_snapshot) override;

 private:
  const UserStreamRegion region_;
};

}  // namespace kestrel

#endif  // KESTREL_HANDLER_USER_STREAM_DATA_SOURCE_H_
