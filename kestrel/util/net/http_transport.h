// Sends one HTTP request synchronously and returns the response body.
#ifndef KESTREL_UTIL_NET_HTTP_TRANSPORT_H_
#define KESTREL_UTIL_NET_HTTP_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kestrel/util/net/http_body.h"
#include "kestrel/util/net/http_headers.h"

namespace kestrel {

class HTTPTransport {
 public:
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;
  virtual ~HTTPTransport();

  // The platform's transport, or null when none can be made.
  static std::unique_ptr<HTTPTransport> Create();

  void SetURL(const std::string& url) { url_ = url; }
  void SetMethod(const std::string& http_method) { method_ = http_method; }
  void SetHeader(const std::string& header, const std::string& value) { headers_[header] = value; }
  void SetBodyStream(std::unique_ptr<HTTPBodyStream> stream);
  // Bounds every step of the exchange (connecting, each write, the wait for
  // the answer, each read), in seconds.
  void SetTimeout(double timeout) { timeout_ = timeout; }

  // True for a status from 200 to 203 whose whole answer arrived (as long
  // as its Content-Length says, or to the end of a chunked answer);
  // `response_body` (may be null) then holds what the server sent, cut to
  // kMaxResponseBodySize (see response_body_truncated).
  virtual bool ExecuteSynchronously(std::string* response_body) = 0;

  // The HTTP status of the last answer: a success status only once the whole
  // answer arrived, any other as soon as it came; 0 when none did.
  unsigned long status_code() const { return status_code_; }
  // Whether the last answer's body was longer than what was kept of it.
  bool response_body_truncated() const { return response_body_truncated_; }

  // Only this much of a response body is kept; the rest is read and dropped.
  static constexpr size_t kMaxResponseBodySize = 1 << 20;
  // An answer longer than this is not read to its end, and fails.
  static constexpr uint64_t kMaxResponseReadSize = 64 << 20;

 protected:
  HTTPTransport();

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  const HTTPHeaders& headers() const { return headers_; }
  HTTPBodyStream* body_stream() const { return body_stream_.get(); }
  double timeout() const { return timeout_; }
  void set_status_code(unsigned long code) { status_code_ = code; }
  void set_response_body_truncated(bool truncated) { response_body_truncated_ = truncated; }

 private:
  std::string url_;
  std::string method_ = "POST";
  HTTPHeaders headers_;
  std::unique_ptr<HTTPBodyStream> body_stream_;
  double timeout_ = 15.0;
  unsigned long status_code_ = 0;
  bool response_body_truncated_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_HTTP_TRANSPORT_H_
