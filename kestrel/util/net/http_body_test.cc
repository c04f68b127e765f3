/*
 * Tests the body streams by reading them with differing buffer sizes and comparing the joined
 * bytes with the source. A generator supplies repeatable data, a failing stream supplies errors,
 * and a zlib decoder undoes the compression. The cases cover joining parts, end and error states
 * that must persist, the gzip form, and spooling to memory or a file.
 */
#include "kestrel/util/net/http_body.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/net/http_body_gzip.h"
#include "kestrel/util/net/http_body_spool.h"

namespace kestrel {
namespace {

// Fails after yielding its data once.
class FailingStream final : public HTTPBodyStream {
 public:
  explicit FailingStream(std::string data) : data_(std::move(data)) {}
  FileOperationResult GetBytesBuffer(uint8_t* buffer, size_t max_len) override {
    ++calls_;
    // With empty data the very first call fails.
    if (data_.empty()) return -1;
    size_t count = std::min(max_len, data_.size());
    memcpy(buffer, data_.data(), count);
    data_.erase(0, count);
    return static_cast<FileOperationResult>(count);
  }
  // Lets a test that has given the stream away see whether it was read again.
  int calls() const { return calls_; }

 private:
  std::string data_;
  int calls_ = 0;
};

// Reads the whole stream with reads of `chunk` bytes.
bool ReadInChunks(HTTPBodyStream* stream, size_t chunk, std::string* out) {
  out->clear();
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    FileOperationResult result = stream->GetBytesBuffer(buffer.data(), chunk);
    if (result < 0) return false;
    if (result == 0) return true;
    EXPECT_LE(static_cast<size_t>(result), chunk);
    out->append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(result));
  }
}

// Repeatable data from a fixed seed: roughly one byte in seven is the generator's top byte and the
// rest are letters from "a" to "d", so the data compresses but is not uniform.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>((x >> 16) % 7 == 0 ? x >> 24 : 'a' + (x >> 20) % 4);
  }
  return data;
}

// Accepts only the gzip wrapper. `one_member` becomes true only if the stream ended properly and
// no input follows it; truncated input leaves the loop with a status other than Z_OK and gives
// false.
std::string Gunzip(const std::string& compressed, bool* one_member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int result;
  do {
    char buffer[16384];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  } while (result == Z_OK);
  *one_member = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

TEST(HTTPBody, CompositeJoinsPartsAtAnyReadSize) {
  const std::string big = Pattern(100000);
  // A read of 3 splits "head", so the second read joins its last byte to the file's first two. The
  // largest size exceeds the 100008 bytes in total, so one call has to cross all the parts.
  for (size_t chunk : {1, 3, 4096, 32768, 1 << 20}) {
    SCOPED_TRACE(chunk);
    // Made anew for each size because reading uses it up; declared before the composite, which
    // only borrows it.
    StringFileReader reader(big);
    std::vector<std::unique_ptr<HTTPBodyStream>> parts;
    parts.push_back(std::make_unique<StringHTTPBodyStream>("head"));
    // An empty part must be passed over and not end the body.
    parts.push_back(std::make_unique<StringHTTPBodyStream>(""));
    parts.push_back(std::make_unique<FileReaderHTTPBodyStream>(&reader));
    parts.push_back(std::make_unique<StringHTTPBodyStream>("tail"));
    CompositeHTTPBodyStream composite(std::move(parts));
    std::string out;
    ASSERT_TRUE(ReadInChunks(&composite, chunk, &out));
    EXPECT_EQ(out, "head" + big + "tail");
    uint8_t byte;
    EXPECT_EQ(composite.GetBytesBuffer(&byte, 1), 0);
  }
}

TEST(HTTPBody, FileReaderStreamStaysEndedOnceTheReaderHasEnded) {
  StringFileReader reader("abc");
  FileReaderHTTPBodyStream stream(&reader);
  std::string out;
  ASSERT_TRUE(ReadWholeBodyStream(&stream, &out));
  EXPECT_EQ(out, "abc");
  // The reader has data again, but the stream has already seen its end and must not resume.
  reader.SetString("more");
  uint8_t buffer[8];
  EXPECT_EQ(stream.GetBytesBuffer(buffer, sizeof(buffer)), 0);
}

TEST(HTTPBody, ErrorsArePassedOnAndGzipStaysFailed) {
  std::vector<std::unique_ptr<HTTPBodyStream>> parts;
  parts.push_back(std::make_unique<StringHTTPBodyStream>("ok"));
  parts.push_back(std::make_unique<FailingStream>(""));
  parts.push_back(std::make_unique<StringHTTPBodyStream>("never"));
  CompositeHTTPBodyStream composite(std::move(parts));
  uint8_t buffer[64];
  // "ok" was copied before the second part failed, yet the call reports only the error.
  EXPECT_EQ(composite.GetBytesBuffer(buffer, sizeof(buffer)), -1);

  auto failing = std::make_unique<FailingStream>(Pattern(10000));
  // Stays valid after the move because `gzip` owns the stream.
  FailingStream* source = failing.get();
  GzipHTTPBodyStream gzip(std::move(failing));
  FileOperationResult result;
  // The source hands out 4096, 4096 and 1808 bytes, and its fourth call fails.
  while ((result = gzip.GetBytesBuffer(buffer, sizeof(buffer))) > 0) {
  }
  EXPECT_EQ(result, -1);
  int calls = source->calls();
  EXPECT_EQ(gzip.GetBytesBuffer(buffer, sizeof(buffer)), -1);
  // An unchanged count shows that the failed gzip stream answered without reading its source.
  EXPECT_EQ(source->calls(), calls);
}

TEST(HTTPBody, GzipIsOneMemberOfTheWholeSourceAtAnyReadSize) {
  // 0 tests an empty source, 4096 fills the stream's input block exactly, and 300000 needs many
  // refills.
  for (size_t size : {0, 1, 4096, 300000}) {
    for (size_t chunk : {1, 7, 32768}) {
      SCOPED_TRACE(testing::Message() << size << " bytes read " << chunk << " at a time");
      const std::string data = Pattern(size);
      GzipHTTPBodyStream gzip(std::make_unique<StringHTTPBodyStream>(data));
      std::string compressed;
      ASSERT_TRUE(ReadInChunks(&gzip, chunk, &compressed));
      // A gzip member has at least a 10-byte header and an 8-byte trailer; 0x1f 0x8b are its first
      // two bytes.
      ASSERT_GE(compressed.size(), 18u);
      EXPECT_EQ(static_cast<uint8_t>(compressed[0]), 0x1f);
      EXPECT_EQ(static_cast<uint8_t>(compressed[1]), 0x8b);
      bool one_member = false;
      EXPECT_EQ(Gunzip(compressed, &one_member), data);
      EXPECT_TRUE(one_member);
    }
  }
}

TEST(HTTPBody, SpoolKeepsEveryByteInMemoryOrInAFile) {
  // 200000 bytes exceed the first two limits and go to a file; the default of 1048576 keeps them
  // in memory.
  for (size_t limit : {size_t{0}, size_t{4096}, SpooledHTTPBody::kDefaultMemoryLimit}) {
    SCOPED_TRACE(limit);
    const std::string data = Pattern(200000);
    StringHTTPBodyStream source(data);
    SpooledHTTPBody spool(limit);
    ASSERT_TRUE(spool.Spool(&source));
    EXPECT_EQ(spool.size(), data.size());
    EXPECT_EQ(spool.in_file(), data.size() > limit);
    std::string out;
    ASSERT_TRUE(ReadInChunks(&spool, 32768, &out));
    EXPECT_EQ(out, data);
  }
  FailingStream failing("partial");
  // The 7 bytes of "partial" exceed the limit of 1, so the failure comes after the move to a file.
  SpooledHTTPBody spool(1);
  EXPECT_FALSE(spool.Spool(&failing));
}

}  // namespace
}  // namespace kestrel
