#include "kestrel/util/report_metadata.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrel {
namespace {

base::UUID TestUUID(uint8_t seed) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed * 16 + i);
  return base::UUID::FromRandomBytes(bytes);
}

MetadataRecord TestRecord(uint8_t seed) {
  MetadataRecord record;
  record.uuid = TestUUID(seed);
  record.file_name = ReportFileName(record.uuid);
  record.id = seed % 2 ? "server-id" : "";
  record.creation_time = 1700000000 + seed;
  record.last_upload_attempt_time = seed % 2 ? 1700000100 : 0;
  record.upload_attempts = seed % 2;
  record.state = seed % 2 ? ReportState::kCompleted : ReportState::kPending;
  record.uploaded = seed % 2;
  record.upload_explicitly_requested = seed % 3 == 0;
  return record;
}

std::string Image(const std::vector<MetadataRecord>& records) {
  const SerializedMetadata image = SerializeMetadata(records);
  return image.header + image.records + image.strings;
}

void Put32(std::string* file, size_t offset, uint32_t value) {
  std::memcpy(file->data() + offset, &value, 4);
}

TEST(ReportMetadataTest, RoundTripKeepsEveryField) {
  const std::vector<MetadataRecord> records = {TestRecord(1), TestRecord(2), TestRecord(3)};
  const std::string file = Image(records);
  ASSERT_EQ(file.size(), 16 + 3 * 56 + (41 + 10) + (41 + 1) + (41 + 10));
  const MetadataParseResult parsed = ParseMetadata(file);
  ASSERT_EQ(parsed.error, nullptr);
  ASSERT_EQ(parsed.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const MetadataRecord& a = records[i];
    const MetadataRecord& b = parsed.records[i];
    EXPECT_EQ(a.uuid, b.uuid);
    EXPECT_EQ(a.file_name, b.file_name);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.creation_time, b.creation_time);
    EXPECT_EQ(a.last_upload_attempt_time, b.last_upload_attempt_time);
    EXPECT_EQ(a.upload_attempts, b.upload_attempts);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.uploaded, b.uploaded);
    EXPECT_EQ(a.upload_explicitly_requested, b.upload_explicitly_requested);
  }
}

TEST(ReportMetadataTest, EmptyDatabases) {
  // A zero-length file, and what the writer leaves after the last deletion.
  EXPECT_EQ(ParseMetadata("").error, nullptr);
  const std::string empty = Image({});
  EXPECT_EQ(empty.size(), 16u);
  const MetadataParseResult parsed = ParseMetadata(empty);
  EXPECT_EQ(parsed.error, nullptr);
  EXPECT_TRUE(parsed.records.empty());
}

TEST(ReportMetadataTest, DamageReadsAsEmptyWithItsMessage) {
  const std::string good = Image({TestRecord(1), TestRecord(2)});
  const size_t table = 16 + 2 * 56;
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  };
  std::vector<Case> cases;
  auto with = [&good](auto change) {
    std::string file = good;
    change(&file);
    return file;
  };
  cases.push_back({"short header", good.substr(0, 15), "failed to read header"});
  cases.push_back(
      {"bad magic", with([](std::string* f) { Put32(f, 0, 0x4B535453); }), "unexpected header"});
  cases.push_back({"version 2", with([](std::string* f) { Put32(f, 4, 2); }), "unexpected header"});
  cases.push_back({"impossible count", with([](std::string* f) { Put32(f, 8, 76695845); }),
                   "record size out of range"});
  cases.push_back({"truncated records", good.substr(0, 16 + 56 + 20), "failed to read records"});
  cases.push_back({"count beyond the file", with([](std::string* f) { Put32(f, 8, 1000); }),
                   "failed to read records"});
  cases.push_back({"no final NUL", good.substr(0, good.size() - 1) + "x", "bad string table"});
  cases.push_back({"records but no table", good.substr(0, table), "bad string table"});
  cases.push_back({"index out of range", with([&](std::string* f) {
                     Put32(f, 16 + 56 + 20, static_cast<uint32_t>(good.size() - table));
                   }),
                   "invalid string table index"});
  // Names that would lead out of "reports", or to another report's file.
  for (const char* name : {"..\\x", "../x", "C:\\Windows\\win.ini", "a\\b.dmp", "",
                           "00000000-0000-4000-8000-000000000000.dmp"}) {
    MetadataRecord planted = TestRecord(1);
    planted.file_name = name;
    cases.push_back({name, Image({TestRecord(2), planted}), "invalid report file name"});
  }
  for (const Case& c : cases) {
    const MetadataParseResult parsed = ParseMetadata(c.file);
    ASSERT_NE(parsed.error, nullptr) << c.what;
    EXPECT_STREQ(parsed.error, c.error) << c.what;
    EXPECT_TRUE(parsed.records.empty()) << c.what;
  }
}

// Whatever the damage, parsing ends in an error or in records that are whole.
TEST(ReportMetadataTest, MutatedFilesNeverYieldUnsafeRecords) {
  const std::string good = Image({TestRecord(1), TestRecord(2), TestRecord(3)});
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 3000; ++i) {
    std::string file = good;
    for (int flips = 1 + next() % 4; flips > 0; --flips) {
      file[next() % file.size()] = static_cast<char>(next() >> 16);
    }
    if (next() % 3 == 0) file.resize(next() % file.size());
    const MetadataParseResult parsed = ParseMetadata(file);
    if (parsed.error) {
      EXPECT_TRUE(parsed.records.empty());
      continue;
    }
    for (const MetadataRecord& record : parsed.records) {
      EXPECT_TRUE(IsReportFileNameOf(record.file_name, record.uuid)) << record.file_name;
    }
  }
}

TEST(ReportMetadataTest, ReportFileNames) {
  const base::UUID uuid = TestUUID(7);
  EXPECT_TRUE(IsReportFileNameOf(uuid.ToString() + ".dmp", uuid));
  EXPECT_TRUE(IsReportFileNameOf(uuid.ToString() + ".DMP", uuid));
  EXPECT_FALSE(IsReportFileNameOf(uuid.ToString() + ".dmp", TestUUID(8)));
  EXPECT_FALSE(IsReportFileNameOf(uuid.ToString() + ".txt", uuid));
  EXPECT_FALSE(IsReportFileNameOf(uuid.ToString(), uuid));
  EXPECT_FALSE(IsReportFileNameOf("..\\" + uuid.ToString() + ".dmp", uuid));
}

}  // namespace
}  // namespace kestrel
