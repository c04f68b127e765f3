// Builds a "multipart/form-data" request body of text fields and file parts.
// The body is produced lazily: the file parts are read only as the body is.
#ifndef KESTREL_UTIL_NET_HTTP_MULTIPART_BUILDER_H_
#define KESTREL_UTIL_NET_HTTP_MULTIPART_BUILDER_H_

#include <map>
#include <memory>
#include <string>

#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/net/http_body.h"
#include "kestrel/util/net/http_headers.h"

namespace kestrel {

class HTTPMultipartBuilder {
 public:
  // Draws a fresh boundary from the system's random source.
  HTTPMultipartBuilder();
  HTTPMultipartBuilder(const HTTPMultipartBuilder&) = delete;
  HTTPMultipartBuilder& operator=(const HTTPMultipartBuilder&) = delete;

  void SetGzipEnabled(bool gzip_enabled) { gzip_enabled_ = gzip_enabled; }

  // Replaces any part named `key`.
  void SetFormData(const std::string& key, const std::string& value);
  // Replaces any part named `key`. `reader` is borrowed and must outlive every
  // body stream made from this builder. An empty content type means
  // "application/octet-stream"; others may hold only [A-Za-z0-9/._+-].
  void SetFileAttachment(const std::string& key, const std::string& upload_file_name,
                         FileReaderInterface* reader, const std::string& content_type);

  // A new stream over the whole body, gzip-compressed when enabled.
  std::unique_ptr<HTTPBodyStream> GetBodyStream();

  // Sets "Content-Type" (and "Content-Encoding" when compressing).
  void PopulateContentHeaders(HTTPHeaders* http_headers) const;

  const std::string& boundary() const { return boundary_; }

 private:
  struct FileAttachment {
    std::string filename;  // encoded
    std::string content_type;
    FileReaderInterface* reader;
  };

  void EraseKey(const std::string& key);

  const std::string boundary_;
  std::map<std::string, std::string> form_data_;
  std::map<std::string, FileAttachment> file_attachments_;
  bool gzip_enabled_ = false;
};

// "---MultipartBoundary-", 32 characters of [0-9A-Za-z], "---".
std::string GenerateMultipartBoundary();

// Escapes line feed, carriage return, double quote and percent sign as %0a,
// %0d, %22 and %25, for names inside a part header.
std::string EncodeMIMEField(const std::string& name);

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_HTTP_MULTIPART_BUILDER_H_
