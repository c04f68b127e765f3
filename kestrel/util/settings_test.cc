/*
 * Runs Settings against a real file in a temporary directory and compares what its getters return
 * with the bytes on disk. The fixture decodes the file by its own offsets, without ParseSettings,
 * so a layout change in the record code shows up as a failure. The cases cover creation, repair of
 * bad files, deletion, in-place rewriting seen by a concurrent reader, and two child processes
 * repairing at the same time.
 */
#include "kestrel/util/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kestrel/util/test/database_test_util.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

using testing_support::ReadFileToString;
using testing_support::WriteStringToFile;

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / L"settings.dat"; }
  std::string File() const { return ReadFileToString(path()); }
  base::UUID FileClientId() const {
    const std::string bytes = File();
    uint8_t id[16] = {};
    // A file too short for an id gives the all-zero one instead of a read past the end.
    if (bytes.size() >= 40) std::memcpy(id, bytes.data() + 24, 16);
    return base::UUID::FromBytes(id);
  }
  // Checks the file as an outside reader would.
  void ExpectFreshFile(const char* what) const {
    const std::string bytes = File();
    // Must come before the copy of 16 bytes; a failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(bytes.size(), 40u) << what;
    uint32_t words[4];
    std::memcpy(words, bytes.data(), 16);
    EXPECT_EQ(words[0], 0x4B536473u) << what;
    EXPECT_EQ(std::string(bytes.data(), 4), "sdSK") << what;  // "KSds", little-endian
    EXPECT_EQ(words[1], 1u) << what;
    EXPECT_EQ(words[2], 0u) << what;
    EXPECT_EQ(words[3], 0u) << what;
    const base::UUID id = FileClientId();
    // A random UUID has version 4 in the top four bits of data_3 and binary 10, which is 2, in the
    // top two bits of data_4[0].
    EXPECT_EQ(id.data_3 >> 12, 4) << what;
    EXPECT_EQ(id.data_4[0] >> 6, 2) << what;
  }

  testing_support::ScopedTempDir dir_;
};

TEST_F(SettingsTest, FreshFileHasTheMagicAndARandomClientId) {
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  ExpectFreshFile("fresh");
  // Starts as something other than the expected value, like last at -1 below, so a getter that
  // wrote nothing would be noticed.
  bool enabled = true;
  ASSERT_TRUE(settings.GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  time_t last = -1;
  ASSERT_TRUE(settings.GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 0);
  base::UUID first, second;
  ASSERT_TRUE(settings.GetClientID(&first));
  ASSERT_TRUE(settings.GetClientID(&second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, FileClientId());
}

TEST_F(SettingsTest, BadFilesAreReplacedWithANewClientId) {
  std::string valid;
  {
    Settings settings(path());
    ASSERT_TRUE(settings.Initialize());
    valid = File();
  }
  const base::UUID original = FileClientId();
  std::string wrong_magic = valid, wrong_version = valid;
  // Byte 0 goes from 0x73 to 0x72; byte 4 below is the low byte of the version, which becomes 2.
  wrong_magic[0] ^= 1;
  wrong_version[4] = 2;
  // The expected messages print kSettingsMagic in decimal: 0x4B536473 is 1263756403.
  struct Case {
    const char* what;
    std::string contents;
    const char* message;  // null: nothing about the contents is logged
  } cases[] = {
      {"empty", "", nullptr},
      {"39 bytes", valid.substr(0, 39), "Settings file too small: minimum 40, observed 39"},
      {"wrong magic", wrong_magic, "Settings magic is not 1263756403"},
      {"version 2", wrong_version, "Settings version is not 1"},
  };
  for (const Case& c : cases) {
    // With false the getter itself repairs, through RecoverSettings without a handle; with true
    // Initialize repairs under the lock it already holds and the getter only reads the result.
    for (bool through_initialize : {false, true}) {
      ASSERT_TRUE(WriteStringToFile(path(), c.contents));
      test::LogFileCapture log;
      Settings settings(path());
      base::UUID id;
      if (through_initialize) {
        ASSERT_TRUE(settings.Initialize()) << c.what;
      }
      ASSERT_TRUE(settings.GetClientID(&id)) << c.what;
      ExpectFreshFile(c.what);
      EXPECT_EQ(id, FileClientId()) << c.what;
      EXPECT_NE(id, original) << c.what;
      if (c.message) {
        EXPECT_TRUE(log.Contains(c.message)) << c.what << "\n" << log.Text();
      } else {
        EXPECT_FALSE(log.Contains("Settings file too small")) << log.Text();
      }
    }
  }
}

TEST_F(SettingsTest, AMissingFileFailsUntilTheNextWrite) {
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  base::UUID before, after;
  ASSERT_TRUE(settings.GetClientID(&before));
  ASSERT_TRUE(std::filesystem::remove(path()));
  EXPECT_FALSE(settings.GetClientID(&after));
  bool enabled;
  EXPECT_FALSE(settings.GetUploadsEnabled(&enabled));
  EXPECT_FALSE(std::filesystem::exists(path()));  // getters never create it
  // Initialize left state_ at kValid, so this write goes straight to the OPEN_ALWAYS open, finds
  // an empty file and repairs it before storing 1234.
  ASSERT_TRUE(settings.SetLastUploadAttemptTime(1234));
  // The check covers the first 16 bytes and the form of the id, so the new attempt time does not
  // disturb it.
  ExpectFreshFile("recreated");
  ASSERT_TRUE(settings.GetClientID(&after));
  EXPECT_NE(before, after);
  time_t last = 0;
  ASSERT_TRUE(settings.GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 1234);
}

TEST_F(SettingsTest, WritingKeepsTheIdentityAndCutsTheFileTo40Bytes) {
  {
    Settings settings(path());
    ASSERT_TRUE(settings.Initialize());
  }
  // Uploads are enabled from outside; trailing bytes are allowed and ignored.
  std::string bytes = File();
  // Byte 8 is the low byte of options; the 8 characters added next make the file 48 bytes long.
  bytes[8] = 1;
  bytes += "trailing";
  ASSERT_TRUE(WriteStringToFile(path(), bytes));
  const base::UUID id = FileClientId();

  Settings settings(path());
  // A valid file is not rewritten here, so the trailing bytes stay until the setter below.
  ASSERT_TRUE(settings.Initialize());
  bool enabled = false;
  ASSERT_TRUE(settings.GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  // Needs 33 bits: a time cut to 32 would come back as 0x23456789.
  ASSERT_TRUE(settings.SetLastUploadAttemptTime(0x123456789));
  EXPECT_EQ(File().size(), 40u);
  EXPECT_EQ(File()[8], 1);
  EXPECT_EQ(FileClientId(), id);
  time_t last = 0;
  ASSERT_TRUE(settings.GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 0x123456789);
}

// Consent is one bit among the options: turning it on and off keeps the
// other bits, the client id and the last upload attempt.
TEST_F(SettingsTest, UploadConsentChangesOnlyItsBit) {
  {
    Settings settings(path());
    ASSERT_TRUE(settings.Initialize());
    ASSERT_TRUE(settings.SetLastUploadAttemptTime(77));
  }
  std::string bytes = File();
  bytes[9] = 0x40;  // an option a later version may set
  ASSERT_TRUE(WriteStringToFile(path(), bytes));
  const base::UUID id = FileClientId();
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  // Byte 9 holds bits 8 to 15, so options goes through 0x4001, 0x4000 and 0x4001.
  for (bool enabled : {true, false, true}) {
    ASSERT_TRUE(settings.SetUploadsEnabled(enabled));
    bool read = !enabled;
    ASSERT_TRUE(settings.GetUploadsEnabled(&read));
    EXPECT_EQ(read, enabled);
    EXPECT_EQ(File()[8], enabled ? 1 : 0);
    EXPECT_EQ(File()[9], 0x40);
  }
  EXPECT_EQ(FileClientId(), id);
  time_t last = 0;
  ASSERT_TRUE(settings.GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 77);
}

// The file is rewritten in place: an observer (or a writer that dies) never
// finds it shorter than a record, so the client id and consent survive.
TEST_F(SettingsTest, RewritesNeverLeaveAShortFile) {
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  const base::UUID id = FileClientId();
  std::atomic<bool> done{false};
  std::atomic<int> short_reads{0}, observations{0};
  std::thread observer([&] {
    while (!done.load()) {
      // Locks are advisory under Wine, so this read does not wait for the writer.
      const std::string bytes = ReadFileToString(path());
      observations++;
      if (bytes.size() < 40) short_reads++;
    }
  });
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(settings.SetLastUploadAttemptTime(i));
  done = true;
  observer.join();
  EXPECT_EQ(short_reads.load(), 0) << "of " << observations.load();
  EXPECT_EQ(FileClientId(), id);
}

TEST_F(SettingsTest, TwoProcessesRepairingAtOnceEndWithOneId) {
  for (const wchar_t* mode : {L"get", L"init"}) {
    for (int round = 0; round < 3; ++round) {
      // One byte short of a record, so the file needs repair when the children start; written
      // again each round because the previous one left it valid.
      ASSERT_TRUE(WriteStringToFile(path(), std::string(39, 'x')));
      test::StartSignal start;
      const std::filesystem::path out_a = dir_.path() / L"a.txt", out_b = dir_.path() / L"b.txt";
      test::Child a({L"client-id", path().native(), start.name(), mode, out_a.native()});
      test::Child b({L"client-id", path().native(), start.name(), mode, out_b.native()});
      ASSERT_TRUE(a.started() && b.started());
      start.Fire();
      ASSERT_EQ(a.Wait(), 0u);
      ASSERT_EQ(b.Wait(), 0u);
      const std::string id_a = ReadFileToString(out_a), id_b = ReadFileToString(out_b);
      // The text form of a UUID is 32 hex digits and 4 hyphens.
      EXPECT_EQ(id_a.size(), 36u);
      // The child that comes second reads the file under its lock before any write, finds the
      // first one's record valid and keeps that id.
      EXPECT_EQ(id_a, id_b) << mode << " round " << round;
      EXPECT_EQ(id_a, FileClientId().ToString());
      ExpectFreshFile("after the race");
    }
  }
}

}  // namespace
}  // namespace kestrel
