// The body of an HTTP request as a chain of byte streams, so that a large
// file part is read as it is sent and never held in memory whole.
#ifndef KESTREL_UTIL_NET_HTTP_BODY_H_
#define KESTREL_UTIL_NET_HTTP_BODY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/util/file/file_reader.h"

namespace kestrel {

class HTTPBodyStream {
 public:
  virtual ~HTTPBodyStream() = default;

  // Writes up to `max_len` bytes into `buffer`; returns how many, 0 at the
  // end of the body, -1 on error.
  virtual FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) = 0;
};

class StringHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit StringHTTPBodyStream(std::string string) : string_(std::move(string)) {}
  FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) override;

 private:
  std::string string_;
  size_t position_ = 0;
};

// Passes on what a borrowed reader yields; once it has ended, stays ended.
class FileReaderHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit FileReaderHTTPBodyStream(FileReaderInterface* reader) : reader_(reader) {}
  FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) override;

 private:
  FileReaderInterface* reader_;  // not owned
  bool reached_eof_ = false;
};

// The parts one after another; an error of any part ends the read at once.
class CompositeHTTPBodyStream final : public HTTPBodyStream {
 public:
  explicit CompositeHTTPBodyStream(std::vector<std::unique_ptr<HTTPBodyStream>> parts)
      : parts_(std::move(parts)) {}
  FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) override;

 private:
  std::vector<std::unique_ptr<HTTPBodyStream>> parts_;
  size_t current_ = 0;
};

// Reads a whole stream into a string (tests and small bodies); false on a
// stream error.
bool ReadWholeBodyStream(HTTPBodyStream* stream, std::string* out);

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_HTTP_BODY_H_
