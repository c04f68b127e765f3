/*
 * Builds a multipart/form-data body from named values and files. Setters store the entries;
 * GetBodyStream then lays them out as a chain of string and file streams, optionally wrapped in
 * gzip, and PopulateContentHeaders describes that body. Both use the one boundary drawn in the
 * constructor, and the gzip setting must be the same at both calls or the headers will not match
 * the body.
 */
#include "kestrel/util/net/http_multipart_builder.h"

#include <windows.h>
// Needs the types of <windows.h>.
#include <bcrypt.h>

#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/util/net/http_body_gzip.h"

namespace kestrel {

namespace {

// Ends the last header line of a part and adds the blank line that separates headers from content.
constexpr char kBoundaryCRLF[] = "\r\n\r\n";
constexpr char kCRLF[] = "\r\n";

std::string PartOpening(const std::string& boundary) { return "--" + boundary + kCRLF; }

// The type is written into the part header unescaped, so only these characters pass. Parameters do
// not: "text/plain; charset=utf-8" fails at the ";".
void AssertSafeMIMEType(const std::string& string) {
  for (char c : string) {
    CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '.' || c == '_' || c == '+' || c == '-');
  }
}

}  // namespace

std::string GenerateMultipartBoundary() {
  static constexpr char kCharacters[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Leaves out the terminating NUL, giving 62.
  constexpr size_t kCount = sizeof(kCharacters) - 1;
  // Bytes at or above the largest multiple of 62 are redrawn, so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 / kCount * kCount;
  std::string result = "---MultipartBoundary-";
  // The prefix is 21 characters, followed by 32 random ones. Another block is drawn if too many
  // bytes of the first were rejected. With the closing dashes the result has 56 characters, within
  // the 70 that MIME allows.
  while (result.size() < 21 + 32) {
    uint8_t random[64];
    NTSTATUS status =
        BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    CHECK(status >= 0) << "BCryptGenRandom " << status;
    for (uint8_t byte : random) {
      // The limit is 256 / 62 * 62 = 248: byte 247 gives index 61, "z", while 248 to 255 are
      // dropped.
      if (byte >= kLimit) continue;
      result.push_back(kCharacters[byte % kCount]);
      if (result.size() == 21 + 32) break;
    }
  }
  result += "---";
  return result;
}

// Escapes what would end the quoted value or the header line: a"b becomes a%22b. "%" is escaped
// too, so a literal %22 becomes %2522 and stays distinct.
std::string EncodeMIMEField(const std::string& name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '"' || c == '%') {
      encoded += base::StringPrintf("%%%02x", static_cast<unsigned char>(c));
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

HTTPMultipartBuilder::HTTPMultipartBuilder() : boundary_(GenerateMultipartBoundary()) {}

// Run before each insertion, so a key is in at most one of the two maps and the latest setting
// wins, even when a file replaces a value.
void HTTPMultipartBuilder::EraseKey(const std::string& key) {
  form_data_.erase(key);
  file_attachments_.erase(key);
}

void HTTPMultipartBuilder::SetFormData(const std::string& key, const std::string& value) {
  EraseKey(key);
  form_data_[key] = value;
}

void HTTPMultipartBuilder::SetFileAttachment(const std::string& key,
                                             const std::string& upload_file_name,
                                             FileReaderInterface* reader,
                                             const std::string& content_type) {
  EraseKey(key);
  FileAttachment attachment;
  attachment.filename = EncodeMIMEField(upload_file_name);
  // Borrowed: it is read only as the body stream is read, so it must outlive that stream.
  attachment.reader = reader;
  if (content_type.empty()) {
    attachment.content_type = "application/octet-stream";
  } else {
    AssertSafeMIMEType(content_type);
    attachment.content_type = content_type;
  }
  file_attachments_[key] = std::move(attachment);
}

std::unique_ptr<HTTPBodyStream> HTTPMultipartBuilder::GetBodyStream() {
  std::vector<std::unique_ptr<HTTPBodyStream>> streams;

  for (const auto& [name, value] : form_data_) {
    // Names are escaped, but the value is copied as it is, since it follows the headers.
    std::string part = PartOpening(boundary_) + "Content-Disposition: form-data; name=\"" +
                       EncodeMIMEField(name) + "\"" + kBoundaryCRLF + value + kCRLF;
    streams.push_back(std::make_unique<StringHTTPBodyStream>(std::move(part)));
  }

  for (const auto& [name, attachment] : file_attachments_) {
    std::string header = PartOpening(boundary_) + "Content-Disposition: form-data; name=\"" +
                         EncodeMIMEField(name) + "\"; filename=\"" + attachment.filename + "\"" +
                         kCRLF + "Content-Type: " + attachment.content_type + kBoundaryCRLF;
    streams.push_back(std::make_unique<StringHTTPBodyStream>(std::move(header)));
    // Reads on from wherever the reader stands; nothing rewinds it for a second body stream.
    streams.push_back(std::make_unique<FileReaderHTTPBodyStream>(attachment.reader));
    // The line break before the next boundary belongs to the delimiter and not to the file's
    // content.
    streams.push_back(std::make_unique<StringHTTPBodyStream>(kCRLF));
  }

  streams.push_back(std::make_unique<StringHTTPBodyStream>("--" + boundary_ + "--" + kCRLF));

  std::unique_ptr<HTTPBodyStream> body =
      std::make_unique<CompositeHTTPBodyStream>(std::move(streams));
  // Compresses the whole multipart body, boundaries included, and not the single parts.
  if (gzip_enabled_) body = std::make_unique<GzipHTTPBodyStream>(std::move(body));
  return body;
}

void HTTPMultipartBuilder::PopulateContentHeaders(HTTPHeaders* http_headers) const {
  (*http_headers)[kContentType] =
      base::StringPrintf("multipart/form-data; boundary=%s", boundary_.c_str());
  if (gzip_enabled_) {
    (*http_headers)[kContentEncoding] = "gzip";
  }
}

}  // namespace kestrel
