/*
 * Checks that ParseMetadata reads back what SerializeMetadata writes, and that a damaged image
 * still gives up its readable records. The tests build small images in memory from numbered
 * records, change or cut bytes at known offsets, and compare the kept records, the set-aside ones
 * and the error text. Offsets are spelled as 16 for the header, 56 for each record before, and the
 * field's place in its record.
 */
#include "kestrel/util/report_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kestrel {
namespace {

// Seed 1 gives bytes 0x10 to 0x1F and seed 2 gives 0x20 to 0x2F, so different seeds below 16 share
// no input bytes.
base::UUID TestUUID(uint8_t seed) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed * 16 + i);
  return base::UUID::FromRandomBytes(bytes);
}

// Odd seeds make an uploaded report with an id, even ones a pending report with an empty id;
// multiples of three also set the request flag, so seed 3 sets both flags.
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

// The parser expects exactly this order: the string table starts right after the last record.
std::string Image(const std::vector<MetadataRecord>& records) {
  const SerializedMetadata image = SerializeMetadata(records);
  return image.header + image.records + image.strings;
}

// Overwrites four bytes in host order, as the serializer stores them; the offset must leave four
// bytes in the file.
void Put32(std::string* file, size_t offset, uint32_t value) {
  std::memcpy(file->data() + offset, &value, 4);
}

TEST(ReportMetadataTest, RoundTripKeepsEveryField) {
  const std::vector<MetadataRecord> records = {TestRecord(1), TestRecord(2), TestRecord(3)};
  const std::string file = Image(records);
  // A name takes 36 + 4 characters and its NUL, 41 bytes; "server-id" takes 10 with its NUL, and
  // an empty id 1. The whole is 16 + 168 + 144 = 328 bytes.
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

// Damage never hides what still reads: every case keeps the records that
// parse, names the rest, and says the file did not read whole.
TEST(ReportMetadataTest, DamageKeepsEveryRecordThatParses) {
  const std::vector<MetadataRecord> records = {TestRecord(1), TestRecord(2), TestRecord(3)};
  const std::string good = Image(records);
  const size_t table = 16 + 3 * 56;
  struct Case {
    const char* what;
    std::string file;
    const char* error;            // whole-file damage, or null
    std::vector<int> kept;        // indices into RECORDS
    std::vector<size_t> damaged;  // record positions named as damaged
  };
  std::vector<Case> cases;
  auto with = [&good](auto change) {
    std::string file = good;
    change(&file);
    return file;
  };
  cases.push_back({"short header", good.substr(0, 15), "failed to read header", {}, {}});
  cases.push_back({"bad magic",
                   with([](std::string* f) { Put32(f, 0, 0x4B535453); }),
                   "unexpected header",
                   {},
                   {}});
  cases.push_back(
      {"version 2", with([](std::string* f) { Put32(f, 4, 2); }), "unexpected header", {}, {}});
  // A wrong count: the layout of the file still shows the three records.
  for (uint32_t count : {76695845u, 0xFFFFFFFFu}) {
    cases.push_back({"impossible count",
                     with([count](std::string* f) { Put32(f, 8, count); }),
                     "record size out of range",
                     {0, 1, 2},
                     {}});
  }
  // The 312 bytes after the header have room for 5 whole records, so 1000 is refused. The search
  // then finds the first record's name at 16 + 3 * 56 = 184 and settles on three.
  cases.push_back({"count beyond the file",
                   with([](std::string* f) { Put32(f, 8, 1000); }),
                   "failed to read records",
                   {0, 1, 2},
                   {}});
  // Zero fits, but bytes follow the header, which first gives "bad string table"; the second
  // reading recovers three records against none and brings its own error.
  cases.push_back({"count of zero",
                   with([](std::string* f) { Put32(f, 8, 0); }),
                   "record count does not match the file",
                   {0, 1, 2},
                   {}});
  // With two records the table would start at the third, at 128, so both names read as garbage and
  // are refused; the reading with three wins.
  cases.push_back({"count too small",
                   with([](std::string* f) { Put32(f, 8, 2); }),
                   "record count does not match the file",
                   {0, 1, 2},
                   {}});
  // Cut inside the records: their fixed parts are set aside, the table is lost.
  cases.push_back({"cut in the second record",
                   good.substr(0, 16 + 56 + 20),
                   "failed to read records",
                   {},
                   {0}});
  cases.push_back(
      {"cut after the records", good.substr(0, table), "bad string table", {}, {0, 1, 2}});
  // Cut inside the table: only the last record loses its strings.
  cases.push_back(
      {"cut in the last name", good.substr(0, good.size() - 20), "bad string table", {0, 1}, {2}});
  // The last id has no end now, and that alone sets the third record aside although its name is
  // intact.
  cases.push_back(
      {"no final NUL", good.substr(0, good.size() - 1) + "x", "bad string table", {0, 1}, {2}});
  cases.push_back({"index out of range",
                   with([&](std::string* f) {
                     // The id index of the second record. The table is 144 bytes long, so 144 is
                     // the first index outside it.
                     Put32(f, 16 + 56 + 20, static_cast<uint32_t>(good.size() - table));
                   }),
                   nullptr,
                   {0, 2},
                   {1}});
  cases.push_back({"random uuid",
                   with([](std::string* f) { (*f)[16 + 56 + 3] ^= 0x5A; }),
                   nullptr,
                   {0, 2},
                   {1}});
  // Names that would lead out of "reports", or to another report's file.
  for (const char* name : {"..\\..\\x", "../x", "C:\\Windows\\win.ini", "a\\b.dmp", ""}) {
    // These images are well formed apart from the name, hence no whole-file error.
    std::vector<MetadataRecord> planted = records;
    planted[1].file_name = name;
    cases.push_back({name, Image(planted), nullptr, {0, 2}, {1}});
  }
  std::vector<MetadataRecord> stolen = records;
  stolen[1].file_name = records[2].file_name;
  cases.push_back({"another report's name", Image(stolen), nullptr, {0, 2}, {1}});
  std::vector<MetadataRecord> twice = records;
  // Both copies have a valid name; the first is kept and the later one is set aside as the
  // duplicate.
  twice[2] = twice[0];
  cases.push_back({"a record twice", Image(twice), nullptr, {0, 1}, {2}});

  for (const Case& c : cases) {
    const MetadataParseResult parsed = ParseMetadata(c.file);
    // Holds without an error text too: one set-aside record is enough to make the result
    // incomplete.
    EXPECT_FALSE(parsed.complete()) << c.what;
    if (c.error) {
      EXPECT_STREQ(parsed.error, c.error) << c.what;
    } else {
      EXPECT_EQ(parsed.error, nullptr) << c.what;
    }
    std::vector<base::UUID> kept, expected;
    for (const MetadataRecord& record : parsed.records) kept.push_back(record.uuid);
    for (int i : c.kept) expected.push_back(records[i].uuid);
    EXPECT_EQ(kept, expected) << c.what;
    // A failed comparison above does not stop the test, so both lengths bound the index.
    for (size_t i = 0; i < parsed.records.size() && i < c.kept.size(); ++i) {
      EXPECT_EQ(parsed.records[i].creation_time, records[c.kept[i]].creation_time) << c.what;
      EXPECT_EQ(parsed.records[i].id, records[c.kept[i]].id) << c.what;
    }
    std::vector<size_t> damaged;
    for (const DamagedRecord& record : parsed.damaged) {
      damaged.push_back(record.index);
      EXPECT_TRUE(record.has_fields) << c.what;
    }
    EXPECT_EQ(damaged, c.damaged) << c.what;
  }
}

// A set-aside record keeps its fixed part for a repair to use.
TEST(ReportMetadataTest, DamagedRecordsKeepTheirFixedPart) {
  const MetadataRecord record = TestRecord(3);
  const std::string file = Image({record});
  // Cuts "r-id" and the final NUL: the id has no end any more, while the name stays whole.
  const MetadataParseResult parsed = ParseMetadata(file.substr(0, file.size() - 5));
  ASSERT_EQ(parsed.damaged.size(), 1u);
  const MetadataRecord& fields = parsed.damaged[0].fields;
  EXPECT_EQ(fields.uuid, record.uuid);
  EXPECT_EQ(fields.creation_time, record.creation_time);
  EXPECT_EQ(fields.upload_attempts, record.upload_attempts);
  EXPECT_EQ(fields.state, record.state);
  EXPECT_EQ(fields.uploaded, record.uploaded);
  EXPECT_EQ(parsed.damaged[0].reason, "invalid string table index");
}

TEST(ReportMetadataTest, UnknownStatesReadAsStored) {
  std::string file = Image({TestRecord(2)});
  // The state field of the only record; 7 is no value of the enum.
  Put32(&file, 16 + 44, 7);
  const MetadataParseResult parsed = ParseMetadata(file);
  ASSERT_TRUE(parsed.complete());
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(parsed.records[0].state), 7);
  EXPECT_STREQ(ReportStateName(parsed.records[0].state), "unknown");
  EXPECT_EQ(Image(parsed.records), file);
}

// Whatever the damage, every record that comes out is whole and safe.
TEST(ReportMetadataTest, MutatedFilesNeverYieldUnsafeRecords) {
  const std::string good = Image({TestRecord(1), TestRecord(2), TestRecord(3)});
  uint32_t seed = 12345;
  // The fixed start makes a failure repeatable; the unsigned product wraps at 2^32.
  auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 3000; ++i) {
    std::string file = good;
    for (int flips = 1 + next() % 4; flips > 0; --flips) {
      // Takes the value from the higher bits, since the low bits of such a generator repeat after
      // short cycles.
      file[next() % file.size()] = static_cast<char>(next() >> 16);
    }
    // About one file in three is also cut, to a length below the full one.
    if (next() % 3 == 0) file.resize(next() % file.size());
    const MetadataParseResult parsed = ParseMetadata(file);
    std::vector<base::UUID> seen;
    for (const MetadataRecord& record : parsed.records) {
      EXPECT_TRUE(IsReportFileNameOf(record.file_name, record.uuid)) << record.file_name;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), record.uuid), 0);
      seen.push_back(record.uuid);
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
  // Three characters too long, so the length check refuses it before the name is read.
  EXPECT_FALSE(IsReportFileNameOf("..\\" + uuid.ToString() + ".dmp", uuid));
}

}  // namespace
}  // namespace kestrel
