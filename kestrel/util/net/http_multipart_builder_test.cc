/*
 * Checks the multipart builder by comparing whole bodies byte for byte. The boundary is random, so
 * expected bodies are assembled around the one the builder reports. One builder takes both fields
 * and files, including names that need escaping and parts that replace each other, and is drained
 * into a string before and after they are added. Headers are checked with compression off and then
 * on, and a death test covers a refused content type.
 */
#include "kestrel/util/net/http_multipart_builder.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kestrel/util/file/file_reader.h"

namespace kestrel {
namespace {

// The temporary stream lives until the end of the full expression, so it outlasts the read and is
// gone before the body is returned. File readers lent to the builder therefore need to live only
// through this call.
std::string Body(HTTPMultipartBuilder* builder) {
  std::string body;
  EXPECT_TRUE(ReadWholeBodyStream(builder->GetBodyStream().get(), &body));
  return body;
}

TEST(HTTPMultipartBuilder, BoundariesHaveTheirFormAndDiffer) {
  std::set<std::string> seen;
  std::set<char> characters;
  const std::regex form("---MultipartBoundary-[0-9A-Za-z]{32}---");
  for (int i = 0; i < 200; ++i) {
    std::string boundary = GenerateMultipartBoundary();
    ASSERT_TRUE(std::regex_match(boundary, form)) << boundary;
    seen.insert(boundary);
    // The fixed prefix is 21 characters long, so positions 21 to 52 hold the 32 random ones; the
    // prefix and the closing dashes stay out of the set.
    characters.insert(boundary.begin() + 21, boundary.begin() + 53);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 6400 draws reach every one of the 62 characters.
  EXPECT_EQ(characters.size(), 62u);
}

TEST(HTTPMultipartBuilder, ExactBytesInNameOrderWithReplacedParts) {
  HTTPMultipartBuilder builder;
  const std::string b = builder.boundary();
  // With no parts the body is just the closing delimiter.
  EXPECT_EQ(Body(&builder), "--" + b + "--\r\n");

  // The explicit length keeps the NUL and what follows it: 4 letters, NUL, CR, LF and two dashes
  // make 9 bytes, where a plain literal would stop after 4.
  StringFileReader dump(std::string("MDMP\0\r\n--", 9));
  StringFileReader other("x");
  builder.SetFormData("zeta", "last");
  builder.SetFormData("al\"p%h\r\na", "v\"%\r\n");
  builder.SetFileAttachment("upload_file_minidump", "id.dmp", &dump, "");
  builder.SetFileAttachment("zeta", "f\".txt", &other, "text/plain");  // replaces the field
  builder.SetFormData("gone", "1");
  builder.SetFileAttachment("gone", "g", &other, "");
  builder.SetFormData("gone", "kept");  // and a field replaces a file part

  // Parts come out sorted by name, with fields and files interleaved, whatever the order of the
  // calls. Names and file names are escaped, but the value of the first field keeps its quote,
  // percent sign and line break as they are.
  const std::string expected =
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"al%22p%25h%0d%0aa\"\r\n\r\nv\"%\r\n\r\n" + "--" +
      b + "\r\nContent-Disposition: form-data; name=\"gone\"\r\n\r\nkept\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; " +
      "filename=\"id.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      std::string("MDMP\0\r\n--", 9) + "\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"zeta\"; filename=\"f%22.txt\"\r\n" +
      "Content-Type: text/plain\r\n\r\nx\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(Body(&builder), expected);

  HTTPHeaders headers;
  builder.PopulateContentHeaders(&headers);
  // Comparing the whole map also proves that no "Content-Encoding" is set while compression is
  // off.
  EXPECT_EQ(headers, (HTTPHeaders{{"Content-Type", "multipart/form-data; boundary=" + b}}));
  builder.SetGzipEnabled(true);
  headers.clear();
  builder.PopulateContentHeaders(&headers);
  EXPECT_EQ(headers["Content-Encoding"], "gzip");
}

TEST(HTTPMultipartBuilderDeathTest, ContentTypeOutsideTheSafeCharactersIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HTTPMultipartBuilder builder;
  StringFileReader reader("x");
  // The letters and the slash of "text/plain" pass, so the carriage return is the first character
  // to fail the check. The type is written unescaped into the part header, where a line break
  // would begin another header line.
  EXPECT_DEATH(builder.SetFileAttachment("f", "f", &reader, "text/plain\r\nX-Injected: 1"),
               "Check failed: \\(c >= 'a' && c <= 'z'\\) \\|\\| \\(c >= 'A' && c <= 'Z'\\)");
}

}  // namespace
}  // namespace kestrel
