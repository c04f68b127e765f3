// Raw stream data that callers hand to the minidump writer.
#ifndef KESTREL_MINIDUMP_MINIDUMP_USER_EXTENSION_STREAM_DATA_SOURCE_H_
#define KESTREL_MINIDUMP_MINIDUMP_USER_EXTENSION_STREAM_DATA_SOURCE_H_

#include <cstddef>
#include <cstdint>

namespace kestrel {

class MinidumpUserExtensionStreamDataSource {
 public:
  class Delegate {
   public:
    // False fails the stream, and so the dump.
    virtual bool ExtensionStreamDataSourceRead(const void* data, size_t size) = 0;

   protected:
    ~Delegate() = default;
  };

  explicit MinidumpUserExtensionStreamDataSource(uint32_t stream_type)
      : stream_type_(stream_type) {}
  MinidumpUserExtensionStreamDataSource(const MinidumpUserExtensionStreamDataSource&) = delete;
  MinidumpUserExtensionStreamDataSource& operator=(const MinidumpUserExtensionStreamDataSource&) =
      delete;
  virtual ~MinidumpUserExtensionStreamDataSource() = default;

  uint32_t stream_type() const { return stream_type_; }

  virtual size_t StreamDataSize() = 0;
  // Hands exactly StreamDataSize() bytes to `delegate`, in one or more pieces;
  // false if any piece is refused.
  virtual bool ReadStreamData(Delegate* delegate) = 0;

 private:
  uint32_t stream_type_;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_USER_EXTENSION_STREAM_DATA_SOURCE_H_
