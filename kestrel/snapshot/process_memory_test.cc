/*
 * Exercises the two read loops against memory that delivers in small pieces, stops at an unmapped
 * page, claims too much or delivers nothing. The fake supplies pages, a cap on each read and a
 * read count, while a captured log tells which check refused a request. The string cases place the
 * NUL just inside and just outside the limit.
 */
#include "kestrel/snapshot/process_memory.h"

#include <string>

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/test/log_capture.h"

namespace kestrel {
namespace {

TEST(ProcessMemoryTest, ReadGathersShortChunksAndFailsOnAShortTail) {
  test::FakeProcessMemory memory;
  std::string pattern;
  for (int i = 0; i < 3000; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  memory.WriteString(0x20000, pattern);
  memory.set_max_chunk(7);

  std::string out(3000, '\0');
  ASSERT_TRUE(memory.Read(0x20000, out.size(), out.data()));
  EXPECT_EQ(out, pattern);
  // 3000 / 7 rounded up is 429 calls: 428 full ones bring 2996 bytes and the last brings 4.
  EXPECT_EQ(memory.read_count(), (3000 + 6) / 7);

  EXPECT_TRUE(memory.Read(0x99999999, 0, nullptr));  // nothing asked, nothing read

  // Runs off the mapped page: the head comes back, then the next call fails.
  test::LogCapture log;
  memory.set_max_chunk(0);
  std::string tail(200, '\0');
  // The read starts at 0x20fa0, 96 bytes before the page ends at 0x21000, so 104 of the 200 are
  // still wanted when it fails.
  EXPECT_FALSE(memory.Read(0x20000 + 4000, tail.size(), tail.data()));
  EXPECT_TRUE(log.Contains("ReadMemory at 0x21000 of 104 bytes failed")) << log.Text();

  log.Clear();
  memory.set_overclaim(1);
  EXPECT_FALSE(memory.Read(0x20000, 10, out.data()));
  EXPECT_TRUE(log.Contains("read more bytes than requested")) << log.Text();
}

// Reports neither progress nor an error; without their checks for zero, both loops would run for
// ever.
class ZeroReader : public ProcessMemory {
 public:
  ssize_t ReadUpTo(WinVMAddress, size_t, void*) const override { return 0; }
};

TEST(ProcessMemoryTest, ReadThatMakesNoProgressFails) {
  ZeroReader reader;
  test::LogCapture log;
  char byte;
  EXPECT_FALSE(reader.Read(0x1000, 1, &byte));
  EXPECT_TRUE(log.Contains("short read")) << log.Text();
  std::string text;
  // The string loop takes zero bytes as the end of the data, hence a different message from
  // `Read`.
  EXPECT_FALSE(reader.ReadCString(0x1000, &text));
  EXPECT_TRUE(log.Contains("unterminated string")) << log.Text();
}

TEST(ProcessMemoryTest, CStrings) {
  test::FakeProcessMemory memory;
  // The explicit length keeps the embedded NUL and the letters after it, which must not show up in
  // the result.
  memory.WriteString(0x30000, std::string("abc\0def", 7));
  memory.WriteString(0x40000, "0123456789");  // the rest of the page is zeros
  // A string that crosses a chunk boundary and a page boundary.
  const std::string long_text(6000, 'x');
  memory.WriteString(0x50000 + 100, long_text);
  // The text fills its 6000 bytes completely, so the NUL is written separately; limit 6001 reaches
  // it and 6000 does not.
  memory.Write(0x50000 + 100 + 6000, "", 1);
  // Ends exactly at the end of the mapping.
  memory.WriteString(0x70000 + 4096 - 3, "end");

  // `limit` counts only when `limited` is set, `expected` is compared only on success, and a null
  // `log` checks no message.
  struct Case {
    WinVMAddress address;
    bool limited;
    WinVMSize limit;
    bool ok;
    std::string expected;
    const char* log;
  } cases[] = {
      {0x30000, false, 0, true, "abc", nullptr},
      {0x30000, true, 10, true, "abc", nullptr},
      {0x30000, true, 4, true, "abc", nullptr},
      {0x30000, true, 3, false, "", "unterminated string"},
      {0x40000, true, 10, false, "", "unterminated string"},
      {0x40000, true, 11, true, "0123456789", nullptr},
      {0x50000 + 100, false, 0, true, long_text, nullptr},
      {0x50000 + 100, true, 6001, true, long_text, nullptr},
      {0x50000 + 100, true, 6000, false, "", "unterminated string"},
      {0x70000 + 4096 - 3, false, 0, false, "", "ReadMemory at 0x71000"},
      {0x90000, false, 0, false, "", "ReadMemory at 0x90000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " limit " << std::dec << c.limit);
    test::LogCapture log;
    // Starts with old text so that a read which appended without clearing would give "staleabc"
    // and fail.
    std::string text = "stale";
    const bool ok = c.limited ? memory.ReadCStringSizeLimited(c.address, c.limit, &text)
                              : memory.ReadCString(c.address, &text);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(text, c.expected);
    }
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

}  // namespace
}  // namespace kestrel
