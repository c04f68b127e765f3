// Holds a whole request body so that its exact length is known before it is
// sent: in memory up to a limit, beyond it in a temporary file that is
// deleted when closed. Lets a lazily produced (and compressed) body go out
// with a Content-Length instead of chunked encoding.
#ifndef KESTREL_UTIL_NET_HTTP_BODY_SPOOL_H_
#define KESTREL_UTIL_NET_HTTP_BODY_SPOOL_H_

#include <cstdint>
#include <string>

#include "base/win/scoped_handle.h"
#include "kestrel/util/net/http_body.h"

namespace kestrel {

class SpooledHTTPBody final : public HTTPBodyStream {
 public:
  static constexpr size_t kDefaultMemoryLimit = 1 << 20;

  explicit SpooledHTTPBody(size_t memory_limit = kDefaultMemoryLimit)
      : memory_limit_(memory_limit) {}
  SpooledHTTPBody(const SpooledHTTPBody&) = delete;
  SpooledHTTPBody& operator=(const SpooledHTTPBody&) = delete;

  // Reads `source` to its end. False on a stream or file error.
  bool Spool(HTTPBodyStream* source);

  uint64_t size() const { return size_; }
  bool in_file() const { return file_.is_valid(); }

  // Yields the spooled bytes from the start.
  FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) override;

 private:
  bool OpenTemporaryFile();
  bool WriteToFile(const uint8_t* data, size_t size);

  const size_t memory_limit_;
  std::string memory_;
  base::win::ScopedHandle file_;
  uint64_t size_ = 0;
  uint64_t read_position_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_HTTP_BODY_SPOOL_H_
