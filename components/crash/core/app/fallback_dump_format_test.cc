/*
 * Tests the byte edits on small hand-built headers, directories and crash-info streams, comparing
 * exact offsets and sizes. Get32 and Directory convert between numbers and bytes by plain memory
 * copy, so the expectations hold on a little-endian machine. The crash key tests build a stream
 * first and then pass it to BuildCrashKeyBlock, which changes it in place, so the stream is
 * inspected after the call.
 */
#include "components/crash/core/app/fallback_dump_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace crash_reporter {
namespace {

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Each triple is one 12-byte directory entry: type, size, file offset.
std::vector<uint8_t> Directory(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::vector<uint8_t> bytes(entries.size() * 12);
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(&bytes[i * 12], entries[i].data(), 12);
  return bytes;
}

TEST(FallbackDumpFormatTest, HeaderNeedsTheSignatureAndStreams) {
  std::vector<uint8_t> header(32);
  std::memcpy(header.data(), "MDMP", 4);
  // Setting the lowest byte is enough for a small little-endian count; the other three bytes are
  // already zero.
  header[8] = 3;
  header[12] = 0x20;
  const auto fields = ParseMinidumpHeader(header);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->stream_count, 3u);
  EXPECT_EQ(fields->directory_rva, 0x20u);

  header[8] = 0;
  EXPECT_FALSE(ParseMinidumpHeader(header));
  header[8] = 3;
  header[0] = 'X';
  EXPECT_FALSE(ParseMinidumpHeader(header));
  EXPECT_FALSE(ParseMinidumpHeader(std::span(header).first(31)));

  // The writer's own upper version half is replaced.
  std::memcpy(header.data(), "MDMP\x93\xA7\x12\x34", 8);
  SetHeaderStreamCountAndVersion(header, 2);
  EXPECT_EQ(Get32(header, 4), 0x0000A793u);
  EXPECT_EQ(Get32(header, 8), 2u);
}

TEST(FallbackDumpFormatTest, PlaceholderEntriesAreDroppedInOrder) {
  struct Case {
    std::vector<std::array<uint32_t, 3>> entries;
    std::vector<std::array<uint32_t, 3>> kept;
  } const cases[] = {
      {{{7, 1, 2}, {0, 0, 0}, {3, 4, 5}, {0, 9, 9}}, {{7, 1, 2}, {3, 4, 5}}},
      {{{0, 0, 0}, {0, 0, 0}}, {}},
      {{{4, 1, 1}}, {{4, 1, 1}}},
      {{{0, 0, 0}, {0x4B530001, 64, 80}}, {{0x4B530001, 64, 80}}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> directory = Directory(c.entries);
    const uint32_t count = CompactStreamDirectory(directory);
    ASSERT_EQ(count, c.kept.size());
    std::vector<std::array<uint32_t, 3>> padded = c.kept;
    // The buffer keeps its length after compaction, so the expected directory is filled up with
    // zero entries to the original count.
    padded.resize(c.entries.size(), {0, 0, 0});
    EXPECT_EQ(directory, Directory(padded));
  }
}

TEST(FallbackDumpFormatTest, FindsTheCrashInfoStreamByTypeAndSize) {
  // The first entry has the right type but the wrong size, the second the right size but the wrong
  // type. The last two both match, so 300 rather than 400 shows that the earlier one is taken.
  const std::vector<uint8_t> directory = Directory(
      {{0x4B530001, 60, 100}, {3, 64, 200}, {0x4B530001, 64, 300}, {0x4B530001, 64, 400}});
  EXPECT_EQ(FindStream(directory, 4, 0x4B530001, 64), 300u);
  // A count of 2 hides the match at index 2, although its bytes are in the buffer.
  EXPECT_FALSE(FindStream(directory, 2, 0x4B530001, 64));
  EXPECT_FALSE(FindStream(directory, 4, 0x4B6B0002, 64));
}

TEST(FallbackDumpFormatTest, CrashKeysFollowTheFileEndInByteOrder) {
  base::UUID report;
  ASSERT_TRUE(report.InitializeFromString("00112233-4455-6677-8899-aabbccddeeff"));
  base::UUID client;
  client.InitializeToZero();
  auto stream = MakeKestrelInfoStream(report, client);
  EXPECT_EQ(stream[0], 1);
  EXPECT_EQ(stream[4], 0x33);  // data_1, little-endian
  // The report id fills bytes 4 to 19, so this is its last byte.
  EXPECT_EQ(stream[19], 0xff);

  const std::map<std::string, std::string> keys = {
      {"ver", "1.0"}, {"channel", ""}, {"Zed", "z"}, {"prod", "Strata"}};
  const uint64_t base = 1000;
  const auto block = BuildCrashKeyBlock(keys, base, stream);
  ASSERT_TRUE(block);
  std::vector<uint8_t> stream_bytes(stream.begin(), stream.end());
  const uint32_t dictionary_size = Get32(stream_bytes, 36);
  const uint32_t dictionary_rva = Get32(stream_bytes, 40);
  EXPECT_EQ(dictionary_size, 4u + 8 * 3);
  // The dictionary is the last part of the block. The six strings with their prefixes take 7 + 5 +
  // 8 + 10 + 7 + 7 = 44 bytes, so it starts at 1044 and its 28 bytes end at 1072.
  EXPECT_EQ(dictionary_rva + dictionary_size, base + block->size());

  // Stored offsets count from the start of the file, so the base is subtracted to index into the
  // block.
  auto string_at = [&](uint32_t rva) {
    const uint32_t length = Get32(*block, rva - base);
    return std::string(block->begin() + (rva - base) + 4,
                       block->begin() + (rva - base) + 4 + length);
  };
  const size_t at = dictionary_rva - base;
  ASSERT_EQ(Get32(*block, at), 3u);
  // Capital letters sort before small ones in byte order, which puts "Zed" first; "channel" is
  // missing because its value is empty.
  const char* expected[][2] = {{"Zed", "z"}, {"prod", "Strata"}, {"ver", "1.0"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(string_at(Get32(*block, at + 4 + 8 * i)), expected[i][0]);
    EXPECT_EQ(string_at(Get32(*block, at + 8 + 8 * i)), expected[i][1]);
  }
  // No terminators: the first value's length follows "Zed" directly.
  EXPECT_EQ(Get32(*block, 4 + 3), 1u);
}

TEST(FallbackDumpFormatTest, RefusesBlocksPastFourGiBAndForeignStreams) {
  base::UUID zero;
  zero.InitializeToZero();
  auto stream = MakeKestrelInfoStream(zero, zero);
  const std::map<std::string, std::string> keys = {{"k", "v"}};
  // The two strings take 5 bytes each and the dictionary 12, so the block is 22 bytes long.
  // Starting 32 bytes below the limit it fits; starting 16 below it would end 6 bytes past.
  EXPECT_TRUE(BuildCrashKeyBlock(keys, 0xFFFFFFFFull - 32, stream));
  EXPECT_FALSE(BuildCrashKeyBlock(keys, 0xFFFFFFFFull - 16, stream));
  // The low byte of the version becomes 2, which must be refused although the size is still right.
  stream[0] = 2;
  EXPECT_FALSE(BuildCrashKeyBlock(keys, 100, stream));
}

}  // namespace
}  // namespace crash_reporter
