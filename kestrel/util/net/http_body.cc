/*
 * Implements the streams that make up a request body and a helper that drains one. Callers pull
 * bytes through GetBytesBuffer until it returns 0 or a negative error; the composite pulls in the
 * same way from its parts, which may be strings or file readers.
 */
#include "kestrel/util/net/http_body.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrel {

namespace {

// Keeps a count representable as a result.
size_t ClampLength(size_t max_len) {
  return std::min<size_t>(max_len, std::numeric_limits<FileOperationResult>::max());
}

}  // namespace

FileOperationResult StringHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  // `position_` stays at or below the string's size, so the subtraction cannot wrap.
  size_t count = std::min(ClampLength(max_len), string_.size() - position_);
  if (count == 0) return 0;
  memcpy(buffer, string_.data() + position_, count);
  position_ += count;
  return static_cast<FileOperationResult>(count);
}

FileOperationResult FileReaderHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  // An empty request returns before the read, since its 0 would otherwise be taken for the end of
  // the file.
  if (reached_eof_ || max_len == 0) return 0;
  FileOperationResult result = reader_->Read(buffer, ClampLength(max_len));
  if (result == 0) reached_eof_ = true;
  return result;
}

FileOperationResult CompositeHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  max_len = ClampLength(max_len);
  size_t filled = 0;
  while (filled < max_len && current_ < parts_.size()) {
    FileOperationResult result =
        parts_[current_]->GetBytesBuffer(buffer + filled, max_len - filled);
    // Bytes already copied by this call go unreported; the caller sees only the error.
    if (result < 0) return result;
    // The loop asks for at least one byte, so 0 means this part has ended, or was empty, and the
    // next one continues filling.
    if (result == 0) {
      ++current_;
      continue;
    }
    filled += static_cast<size_t>(result);
  }
  return static_cast<FileOperationResult>(filled);
}

bool ReadWholeBodyStream(HTTPBodyStream* stream, std::string* out) {
  out->clear();
  uint8_t buffer[32768];
  for (;;) {
    FileOperationResult result = stream->GetBytesBuffer(buffer, sizeof(buffer));
    if (result < 0) return false;
    if (result == 0) return true;
    out->append(reinterpret_cast<char*>(buffer), static_cast<size_t>(result));
  }
}

}  // namespace kestrel
