// A body stream that yields the gzip form (one member) of another stream,
// compressed as it is read.
#ifndef KESTREL_UTIL_NET_HTTP_BODY_GZIP_H_
#define KESTREL_UTIL_NET_HTTP_BODY_GZIP_H_

#include <zlib.h>

#include <memory>

#include "kestrel/util/net/http_body.h"

namespace kestrel {

class GzipHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit GzipHTTPBodyStream(std::unique_ptr<HTTPBodyStream> source);
  GzipHTTPBodyStream(const GzipHTTPBodyStream&) = delete;
  GzipHTTPBodyStream& operator=(const GzipHTTPBodyStream&) = delete;
  ~GzipHTTPBodyStream() override;

  FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) override;

 private:
  enum class State { kUninitialized, kOperating, kInputEOF, kFinished, kError };

  // Ends the deflate stream if one is open; false (logged) on failure.
  bool EndDeflate();
  // Frees the deflate stream of an unfinished body.
  void AbandonDeflate();

  uint8_t input_[4096];
  std::unique_ptr<HTTPBodyStream> source_;
  z_stream z_stream_{};
  bool z_stream_open_ = false;
  State state_ = State::kUninitialized;
};

// zlib's text for a status code, with the code.
std::string ZlibErrorString(int zlib_result);

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_HTTP_BODY_GZIP_H_
