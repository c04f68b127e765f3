/*
 * Runs the crash report database against real files in a temporary directory and checks it from
 * several sides: returned statuses, listings, log text and the raw bytes of the metadata file. The
 * fixture opens a fresh database for each test, and its helpers walk a report through prepare,
 * write and finish. Damage is made by patching or cutting the serialised metadata at fixed
 * offsets, so those tests depend on the on-disk layout. Contention comes from second handles,
 * threads and child processes that use the same path. The last test pins the order of the virtual
 * methods.
 */
#include "kestrel/util/crash_report_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "kestrel/util/prune_crash_reports.h"
#include "kestrel/util/report_metadata.h"
#include "kestrel/util/settings.h"
#include "kestrel/util/test/database_test_util.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

using testing_support::ReadFileToString;
using testing_support::WriteStringToFile;
using Status = CrashReportDatabase::OperationStatus;

// Turns each histogram call into one line of text, kept in call order, so that a test can compare
// a whole sequence of metrics at once. The sample comes after the equals sign, and the bounds
// follow in a form that differs by kind of histogram.
class RecordingSink final : public HistogramSink {
 public:
  void RecordEnumeration(std::string_view name, int sample, int boundary) override {
    samples.push_back(std::string(name) + "=" + std::to_string(sample) + "/" +
                      std::to_string(boundary));
  }
  void RecordBoolean(std::string_view name, bool sample) override {
    samples.push_back(std::string(name) + "=" + (sample ? "true" : "false"));
  }
  void RecordCount(std::string_view name, int sample, int minimum, int maximum,
                   int buckets) override {
    samples.push_back(std::string(name) + "=" + std::to_string(sample) + " [" +
                      std::to_string(minimum) + "," + std::to_string(maximum) + "]/" +
                      std::to_string(buckets));
  }
  std::vector<std::string> samples;
};

// Gives each test its own database. The helpers that return values use EXPECT, since gtest's fatal
// assertions work only in void functions; after a failure the test goes on with whatever value
// they return.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogToTestFile();
    database_ = CrashReportDatabase::Initialize(path());
    ASSERT_TRUE(database_);
  }

  // One level below the temporary directory, so Initialize has a directory to create and tests can
  // keep files of their own beside the database without them being taken for part of it.
  std::filesystem::path path() const { return dir_.path() / L"db"; }
  std::filesystem::path metadata_path() const { return path() / L"metadata"; }

  // Takes a report through prepare, write and finish, and returns the UUID it was recorded under,
  // by then pending. DATABASE is for callers that need an object of their own, such as one per
  // thread; null means the fixture's.
  base::UUID CreateReport(const std::string& contents = "dump",
                          const std::map<std::string, std::string>& attachments = {},
                          CrashReportDatabase* database = nullptr) {
    if (!database) database = database_.get();
    std::unique_ptr<NewReport> report;
    EXPECT_EQ(database->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
    if (!report) return base::UUID();
    EXPECT_TRUE(report->Writer()->Write(contents.data(), contents.size()));
    for (const auto& [name, data] : attachments) {
      FileWriter* writer = report->AddAttachment(name);
      EXPECT_TRUE(writer && writer->Write(data.data(), data.size())) << name;
    }
    base::UUID uuid;
    EXPECT_EQ(database->FinishedWritingCrashReport(std::move(report), &uuid),
              CrashReportDatabase::kNoError);
    return uuid;
  }

  std::vector<base::UUID> Pending() {
    std::vector<Report> reports;
    EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kNoError);
    std::vector<base::UUID> uuids;
    for (const Report& report : reports) uuids.push_back(report.uuid);
    return uuids;
  }
  std::vector<base::UUID> Completed() {
    std::vector<Report> reports;
    EXPECT_EQ(database_->GetCompletedReports(&reports), CrashReportDatabase::kNoError);
    std::vector<base::UUID> uuids;
    for (const Report& report : reports) uuids.push_back(report.uuid);
    return uuids;
  }
  Report LookUp(const base::UUID& uuid) {
    Report report;
    EXPECT_EQ(database_->LookUpCrashReport(uuid, &report), CrashReportDatabase::kNoError);
    return report;
  }

  // Declared before database_, so it is destroyed after it and the directory outlives the database
  // object that uses it.
  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
};

TEST_F(DatabaseTest, InitializeMakesTheLayoutAndRefusesAFile) {
  EXPECT_TRUE(std::filesystem::is_directory(path() / L"reports"));
  EXPECT_TRUE(std::filesystem::is_directory(path() / L"attachments"));
  EXPECT_EQ(database_->DatabasePath(), path());
  EXPECT_FALSE(CrashReportDatabase::InitializeWithoutCreating(dir_.path() / L"missing"));
  ASSERT_TRUE(WriteStringToFile(dir_.path() / L"plain", "x"));
  test::LogFileCapture log;
  EXPECT_FALSE(CrashReportDatabase::Initialize(dir_.path() / L"plain"));
  EXPECT_TRUE(log.Contains("plain: not a directory")) << log.Text();
  // Deep paths are created whole.
  EXPECT_TRUE(CrashReportDatabase::Initialize(dir_.path() / L"a" / L"b" / L"c"));
}

// Follows one report from pending through uploading to completed and deleted, and a second one
// through skip, request and a failed upload. Later steps build on the state left by earlier ones,
// so their order matters.
TEST_F(DatabaseTest, AReportMovesThroughItsStates) {
  RecordingSink sink;
  Metrics::SetSink(&sink);
  const time_t before = time(nullptr);
  const base::UUID uuid = CreateReport("0123456789");
  EXPECT_EQ(sink.samples, (std::vector<std::string>{"Kestrel.CrashReportPending=0/2",
                                                    "Kestrel.CrashReportSize=10 [0,20971520]/50"}));
  EXPECT_EQ(Pending(), std::vector<base::UUID>{uuid});
  Report report = LookUp(uuid);
  EXPECT_EQ(report.file_path, path() / L"reports" / (uuid.ToWString() + L".dmp"));
  EXPECT_GE(report.creation_time, before);
  EXPECT_EQ(report.total_size, 10u);
  EXPECT_EQ(report.upload_attempts, 0);

  std::unique_ptr<const UploadReport> upload;
  ASSERT_EQ(database_->GetReportForUploading(uuid, &upload, true), CrashReportDatabase::kNoError);
  char bytes[10];
  ASSERT_TRUE(upload->Reader()->ReadExactly(bytes, sizeof(bytes)));
  EXPECT_EQ(std::string(bytes, 10), "0123456789");
  // Handed out: in neither list, and nobody else gets it.
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Completed().empty());
  std::unique_ptr<const UploadReport> second;
  EXPECT_EQ(database_->GetReportForUploading(uuid, &second, true), CrashReportDatabase::kBusyError);
  EXPECT_EQ(database_->SkipReportUpload(uuid, Metrics::CrashSkippedReason::kUploadFailed),
            CrashReportDatabase::kBusyError);
  EXPECT_EQ(database_->RequestUpload(uuid), CrashReportDatabase::kBusyError);

  ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), "server-id"),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(Completed(), std::vector<base::UUID>{uuid});
  report = LookUp(uuid);
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.id, "server-id");
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_GE(report.last_upload_attempt_time, before);
  // A recorded attempt is written in two places, the report's record and the settings, and both
  // must carry the same time.
  time_t settings_time = 0;
  ASSERT_TRUE(database_->GetSettings()->GetLastUploadAttemptTime(&settings_time));
  EXPECT_EQ(settings_time, report.last_upload_attempt_time);
  // A completed report counts as not found for uploading, while asking for its upload again is
  // refused with a status of its own because it has already been uploaded.
  EXPECT_EQ(database_->GetReportForUploading(uuid, &upload, true),
            CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->RequestUpload(uuid), CrashReportDatabase::kCannotRequestUpload);

  // A skipped report can be asked for again; a dropped upload is a failed attempt.
  const base::UUID other = CreateReport();
  ASSERT_EQ(database_->SkipReportUpload(other, Metrics::CrashSkippedReason::kUploadsDisabled),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(Completed(), (std::vector<base::UUID>{uuid, other}));
  ASSERT_EQ(database_->RequestUpload(other), CrashReportDatabase::kNoError);
  EXPECT_TRUE(LookUp(other).upload_explicitly_requested);
  EXPECT_EQ(Pending(), std::vector<base::UUID>{other});
  ASSERT_EQ(database_->GetReportForUploading(other, &upload, true), CrashReportDatabase::kNoError);
  // Destroying the handle with no outcome recorded runs ~UploadReport, which records the failed
  // attempt; the report goes back to pending with its attempt counted and the explicit request
  // still set.
  upload.reset();
  report = LookUp(other);
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_TRUE(report.upload_explicitly_requested);
  EXPECT_EQ(Pending(), std::vector<base::UUID>{other});
  EXPECT_EQ(sink.samples.back(), "Kestrel.CrashUpload.AttemptSuccessful=false");

  ASSERT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kNoError);
  // REPORT describes the other report by now; only its parent directory, "reports", is used to
  // build the path of the deleted one.
  EXPECT_FALSE(
      std::filesystem::exists(report.file_path.parent_path() / (uuid.ToWString() + L".dmp")));
  EXPECT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kReportNotFound);
  Report missing;
  EXPECT_EQ(database_->LookUpCrashReport(uuid, &missing), CrashReportDatabase::kReportNotFound);
  // The sink is a local of this test, so the metrics must let go of the pointer before it goes out
  // of scope.
  Metrics::SetSink(nullptr);
}

TEST_F(DatabaseTest, Attachments) {
  std::unique_ptr<NewReport> report;
  ASSERT_EQ(database_->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
  // Each name breaks the rule in its own way. The refusal comes before any file is created, so the
  // same report can still take a valid attachment afterwards.
  for (const char* bad : {"has space", "a\\b", "a/b", "..", ".", "", "c:x"}) {
    test::LogFileCapture log;
    EXPECT_EQ(report->AddAttachment(bad), nullptr) << bad;
    EXPECT_TRUE(log.Contains(std::string("invalid name for attachment ") + bad)) << bad;
  }
  ASSERT_NE(report->AddAttachment("Log_file-1.txt"), nullptr);
  const std::filesystem::path dump =
      path() / L"reports" / (report->ReportID().ToWString() + L".dmp");
  const std::filesystem::path attachment =
      path() / L"attachments" / report->ReportID().ToWString() / L"Log_file-1.txt";
  EXPECT_TRUE(std::filesystem::exists(dump));
  EXPECT_TRUE(std::filesystem::exists(attachment));
  report.reset();  // never finished: its files go
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_FALSE(std::filesystem::exists(attachment));
  EXPECT_TRUE(Pending().empty());

  const base::UUID uuid = CreateReport("12345", {{"one.txt", "abc"}, {"two.bin", "defgh"}});
  // Five bytes of minidump plus attachments of three and five make 13; the pending list must give
  // the same total as the look-up.
  EXPECT_EQ(LookUp(uuid).total_size, 5u + 3u + 5u);
  std::vector<Report> pending;
  ASSERT_EQ(database_->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].total_size, 13u);
  std::unique_ptr<const UploadReport> upload;
  ASSERT_EQ(database_->GetReportForUploading(uuid, &upload, false), CrashReportDatabase::kNoError);
  std::map<std::string, std::string> read;
  for (const auto& [name, reader] : upload->GetAttachments()) {
    char buffer[16];
    const FileOperationResult n = reader->Read(buffer, sizeof(buffer));
    read[name] = std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
  EXPECT_EQ(read, (std::map<std::string, std::string>{{"one.txt", "abc"}, {"two.bin", "defgh"}}));
  ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), ""), CrashReportDatabase::kNoError);
  ASSERT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kNoError);
  EXPECT_FALSE(std::filesystem::exists(path() / L"attachments" / uuid.ToWString()));
}

std::vector<base::UUID> UUIDsOf(const std::vector<ReportListing>& listings) {
  std::vector<base::UUID> uuids;
  for (const ReportListing& listing : listings) uuids.push_back(listing.report.uuid);
  return uuids;
}

// Finds the copies that repairs keep of damaged metadata by their name prefix. The directory
// iterator gives no fixed order, so callers first check that there is exactly one.
std::vector<std::filesystem::path> SideFiles(const std::filesystem::path& database) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(database)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.starts_with(L"metadata.damaged.")) found.push_back(entry.path());
  }
  return found;
}

// Damaged bookkeeping of three reports: what reads is listed, nothing is
// changed or deleted on its strength (not by any operation, not by cleaning
// or pruning), and a repair brings every report back with the damaged bytes
// kept beside.
TEST_F(DatabaseTest, DamageIsContainedUntilARepairBringsEveryReportBack) {
  const std::vector<base::UUID> uuids = {CreateReport("a"), CreateReport("b"), CreateReport("c")};
  // The third report becomes completed, so that a repair which falls back to pending for it can be
  // told from one that kept its record.
  ASSERT_EQ(database_->SkipReportUpload(uuids[2], Metrics::CrashSkippedReason::kUploadsDisabled),
            CrashReportDatabase::kNoError);
  const std::string good = ReadFileToString(metadata_path());
  auto with = [&good](size_t offset, uint32_t value) {
    std::string file = good;
    std::memcpy(file.data() + offset, &value, 4);
    return file;
  };
  // A stray file old enough to clean, which damaged bookkeeping must not decide on.
  base::UUID stray;
  ASSERT_TRUE(stray.InitializeWithNew());
  const std::filesystem::path stray_path = path() / L"reports" / (stray.ToWString() + L".dmp");
  std::vector<MetadataRecord> records = ParseMetadata(good).records;
  ASSERT_EQ(records.size(), 3u);
  // Puts NAME into the second record and serialises all three again, so the file is well formed in
  // structure and only the meaning of the name is wrong.
  auto planted = [&records](const std::string& name) {
    std::vector<MetadataRecord> copy = records;
    copy[1].file_name = name;
    const SerializedMetadata image = SerializeMetadata(copy);
    return image.header + image.records + image.strings;
  };
  // LISTED holds the indexes of the reports that still read. The header takes 16 bytes and each
  // record 56, so the second record starts at 72: the first cut, at 102, falls 30 bytes into it
  // and also takes the string table, which leaves no record readable. Offset 8 is the header's
  // record count, and 88 lies 16 bytes into the second record. Overwriting the start of that
  // record's UUID leaves it at odds with its file name, so only that record is lost.
  const struct {
    const char* what;
    std::string file;
    std::vector<int> listed;
  } cases[] = {
      {"cut in a record", good.substr(0, 16 + 56 + 30), {}},
      {"cut in the string table", good.substr(0, good.size() - 10), {0, 1}},
      {"count 1000", with(8, 1000), {0, 1, 2}},
      {"count 0xFFFFFFFF", with(8, 0xFFFFFFFF), {0, 1, 2}},
      {"index past the table", with(16 + 56 + 16, 0x10000), {0, 2}},
      {"a name out of reports", planted("..\\..\\x"), {0, 2}},
      {"an absolute name", planted("C:\\x.dmp"), {0, 2}},
      {"another report's name", planted(records[2].file_name), {0, 2}},
      {"a random record uuid", with(16 + 56, 0x12345678), {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteStringToFile(metadata_path(), c.file));
    ASSERT_TRUE(WriteStringToFile(stray_path, "stray"));
    std::vector<ReportListing> listed;
    MetadataHealth health;
    {
      test::LogFileCapture log;
      // What reads is still handed back together with the error status, so callers must not take
      // the status to mean that the list is empty.
      EXPECT_EQ(database_->ListAllReports(&listed, &health), CrashReportDatabase::kDatabaseDamaged);
      EXPECT_NE(log.Text(), "");
    }
    std::vector<base::UUID> expected;
    for (int i : c.listed) expected.push_back(uuids[i]);
    EXPECT_EQ(UUIDsOf(listed), expected);
    EXPECT_TRUE(health.damaged());
    for (int i : c.listed) {
      EXPECT_EQ(LookUp(uuids[i]).uuid, uuids[i]);
    }

    // Nothing changes: not the file, not a report file.
    std::unique_ptr<NewReport> report;
    // Preparing succeeds over damaged metadata; it is finishing that is refused. The refused
    // report is consumed all the same and its minidump deleted, which matters here because a
    // repair would otherwise record it as a fourth report.
    ASSERT_EQ(database_->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
    const std::filesystem::path unfinished =
        path() / L"reports" / (report->ReportID().ToWString() + L".dmp");
    base::UUID ignored;
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(report), &ignored),
              CrashReportDatabase::kDatabaseDamaged);
    EXPECT_FALSE(std::filesystem::exists(unfinished));
    // Changes are refused for the whole database, not just for the damaged record: report 0 still
    // reads in all cases but the first, and even there the answer is kDatabaseDamaged and not
    // kReportNotFound.
    EXPECT_EQ(database_->DeleteReport(uuids[0]), CrashReportDatabase::kDatabaseDamaged);
    EXPECT_EQ(database_->SkipReportUpload(uuids[0], Metrics::CrashSkippedReason::kUploadFailed),
              CrashReportDatabase::kDatabaseDamaged);
    // Report 2 was skipped, so on sound metadata this request would be accepted; the refusal is
    // due to the damage alone.
    EXPECT_EQ(database_->RequestUpload(uuids[2]), CrashReportDatabase::kDatabaseDamaged);
    std::unique_ptr<const UploadReport> upload;
    EXPECT_EQ(database_->GetReportForUploading(uuids[0], &upload, false),
              CrashReportDatabase::kDatabaseDamaged);
    // A TTL of 0 makes the stray minidump old enough to go, yet with damaged metadata a stray
    // cannot be told from a report whose record is unreadable, so nothing is removed.
    EXPECT_EQ(database_->CleanDatabase(0), 0);
    DatabaseSizePruneCondition everything(0);
    EXPECT_EQ(PruneCrashReportDatabase(database_.get(), &everything), 0u);
    EXPECT_EQ(ReadFileToString(metadata_path()), c.file);
    for (const base::UUID& uuid : uuids) {
      EXPECT_TRUE(std::filesystem::exists(path() / L"reports" / (uuid.ToWString() + L".dmp")));
    }
    EXPECT_TRUE(std::filesystem::exists(stray_path));
    // Removed before the repair, which records every unrecorded report file and would list this
    // one as a fourth.
    std::filesystem::remove(stray_path);

    RepairResult repair;
    ASSERT_EQ(database_->Repair(true, &repair), CrashReportDatabase::kNoError);
    EXPECT_TRUE(repair.was_damaged);
    ASSERT_EQ(SideFiles(path()).size(), 1u);
    EXPECT_EQ(ReadFileToString(SideFiles(path())[0]), c.file);
    std::filesystem::remove(SideFiles(path())[0]);
    ASSERT_EQ(database_->ListAllReports(&listed, &health), CrashReportDatabase::kNoError);
    std::set<std::string> back;
    for (const ReportListing& listing : listed) back.insert(listing.report.uuid.ToString());
    EXPECT_EQ(back, (std::set<std::string>{uuids[0].ToString(), uuids[1].ToString(),
                                           uuids[2].ToString()}));
    // How a report comes back depends on the damage, so only the sum is fixed: parsed records are
    // kept, damaged ones salvaged and lone report files recorded afresh.
    EXPECT_EQ(repair.kept + repair.salvaged + repair.rebuilt, 3u);
    // What a record still said is kept: the skipped report stays completed.
    if (std::count(c.listed.begin(), c.listed.end(), 2)) {
      EXPECT_EQ(Completed(), std::vector<base::UUID>{uuids[2]});
    }
    ASSERT_TRUE(ParseMetadata(ReadFileToString(metadata_path())).complete());
    ASSERT_TRUE(WriteStringToFile(metadata_path(), good));
  }
}

// What the handler does: a repair on meeting the damage, and then the work.
TEST_F(DatabaseTest, AHandlerRecordsANewCrashOverDamagedBookkeeping) {
  const base::UUID a = CreateReport("a"), b = CreateReport("b");
  const std::string good = ReadFileToString(metadata_path());
  // The string table comes last in the file, so cutting three bytes damages strings and leaves the
  // header and the records whole.
  const std::string damaged = good.substr(0, good.size() - 3);
  ASSERT_TRUE(WriteStringToFile(metadata_path(), damaged));
  database_->SetRepairWhenDamaged(true);
  // Without the repair setting this would fail with kDatabaseDamaged, as in the test above; now
  // the database is repaired first and the new record added after.
  const base::UUID c = CreateReport("c");
  std::set<std::string> pending;
  for (const base::UUID& uuid : Pending()) pending.insert(uuid.ToString());
  EXPECT_EQ(pending, (std::set<std::string>{a.ToString(), b.ToString(), c.ToString()}));
  ASSERT_EQ(SideFiles(path()).size(), 1u);
  EXPECT_EQ(ReadFileToString(SideFiles(path())[0]), damaged);
}

TEST_F(DatabaseTest, DeleteRemovesTheFileFirstAndTheRecordOnlyThen) {
  const base::UUID busy = CreateReport("busy"), uploading = CreateReport("uploading");
  const base::UUID gone = CreateReport("gone");
  {
    // An open file without delete sharing, as a reader of another program has it.
    base::win::ScopedHandle open(::CreateFileW(LookUp(busy).file_path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                               nullptr));
    ASSERT_TRUE(open.is_valid());
    // The handle shares reading but not deletion, so Windows refuses to delete the file; the
    // record must then stay, or the minidump would be left without one.
    EXPECT_EQ(database_->DeleteReport(busy), CrashReportDatabase::kBusyError);
  }
  std::unique_ptr<const UploadReport> upload;
  ASSERT_EQ(database_->GetReportForUploading(uploading, &upload, false),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(database_->DeleteReport(uploading), CrashReportDatabase::kBusyError);
  // The minidump vanishes behind the database's back; deletion still succeeds, since the record is
  // all that is left to remove.
  std::filesystem::remove(LookUp(gone).file_path);
  {
    test::LogFileCapture log;
    EXPECT_EQ(database_->DeleteReport(gone), CrashReportDatabase::kNoError);
    EXPECT_TRUE(log.Contains("was already gone")) << log.Text();
  }
  std::vector<ReportListing> listed;
  MetadataHealth health;
  ASSERT_EQ(database_->ListAllReports(&listed, &health), CrashReportDatabase::kNoError);
  EXPECT_EQ(UUIDsOf(listed), (std::vector<base::UUID>{busy, uploading}));
  EXPECT_TRUE(std::filesystem::exists(LookUp(busy).file_path));
  EXPECT_EQ(database_->DeleteReport(busy), CrashReportDatabase::kNoError);
  EXPECT_FALSE(std::filesystem::exists(path() / L"reports" / (busy.ToWString() + L".dmp")));
}

TEST_F(DatabaseTest, ListingsShowEveryStateAsItIs) {
  const base::UUID pending = CreateReport(), uploading = CreateReport(), odd = CreateReport();
  std::string file = ReadFileToString(metadata_path());
  const int32_t unknown = 7;
  // Offset 16 + 2 * 56 + 44 = 172 is the state field of the third record. A value the code does
  // not know must not count as damage, so the operations below still succeed.
  std::memcpy(file.data() + 16 + 2 * 56 + 44, &unknown, 4);
  ASSERT_TRUE(WriteStringToFile(metadata_path(), file));
  std::unique_ptr<const UploadReport> upload;
  ASSERT_EQ(database_->GetReportForUploading(uploading, &upload, false),
            CrashReportDatabase::kNoError);

  std::vector<ReportListing> listed;
  MetadataHealth health;
  ASSERT_EQ(database_->ListAllReports(&listed, &health), CrashReportDatabase::kNoError);
  ASSERT_EQ(UUIDsOf(listed), (std::vector<base::UUID>{pending, uploading, odd}));
  EXPECT_EQ(listed[0].state, ReportState::kPending);
  EXPECT_EQ(listed[1].state, ReportState::kUploading);
  EXPECT_TRUE(listed[1].uploader_alive);
  EXPECT_EQ(listed[1].uploader_process_id, ::GetCurrentProcessId());
  EXPECT_EQ(static_cast<int32_t>(listed[2].state), unknown);
  EXPECT_EQ(Pending(), std::vector<base::UUID>{pending});

  // A repair gives the unknown state a known one; the upload is untouched.
  RepairResult repair;
  // The metadata is sound, so a repair limited to damage would do nothing; false makes it run
  // anyway.
  ASSERT_EQ(database_->Repair(false, &repair), CrashReportDatabase::kNoError);
  EXPECT_FALSE(repair.was_damaged);
  EXPECT_EQ(repair.states_fixed, 1u);
  EXPECT_EQ(Pending(), (std::vector<base::UUID>{pending, odd}));
  // The hand-out from before the repair is still valid: the record kept its uploading state and
  // the lease was not given up.
  ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), "id"),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(Completed(), std::vector<base::UUID>{uploading});
}

TEST_F(DatabaseTest, ALockHeldElsewhereEndsInATimeOutThatSaysSo) {
  CreateReport();
  // Sharing reads and writes lets the database open the file too, so what stops it is the lock
  // taken below, not the open.
  base::win::ScopedHandle holder(::CreateFileW(metadata_path().c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.is_valid());
  OVERLAPPED overlapped = {};
  // Locks the whole possible range of the file. Windows file locks belong to the handle, so this
  // one blocks the database although both are in the same process.
  ASSERT_TRUE(
      ::LockFileEx(holder.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &overlapped));
  database_->SetLockTimeout(1500);
  test::LogFileCapture log;
  const ULONGLONG start = ::GetTickCount64();
  std::vector<Report> reports;
  EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kDatabaseLocked);
  const ULONGLONG waited = ::GetTickCount64() - start;
  EXPECT_GE(waited, 1500u);
  // Well under the default wait of 30000 ms, so a time-out setting that had no effect would be
  // caught, with room left for a slow machine.
  EXPECT_LT(waited, 15000u);
  EXPECT_TRUE(log.Contains("waiting up to 1500 ms for the lock on the report database"))
      << log.Text();
  EXPECT_TRUE(log.Contains("gave up waiting for the lock on the report database")) << log.Text();
  ::UnlockFileEx(holder.Get(), 0, MAXDWORD, MAXDWORD, &overlapped);
  EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kNoError);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DatabaseTest, AnEmptyDatabaseIsQuiet) {
  // Zero-length: read-only operations leave it so.
  ASSERT_TRUE(WriteStringToFile(metadata_path(), ""));
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Completed().empty());
  EXPECT_EQ(ReadFileToString(metadata_path()), "");
  // After the last deletion: a bare header that reads without complaint.
  ASSERT_EQ(database_->DeleteReport(CreateReport()), CrashReportDatabase::kNoError);
  // Sixteen bytes is the header alone, with neither records nor strings.
  EXPECT_EQ(ReadFileToString(metadata_path()).size(), 16u);
  test::LogFileCapture log;
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(log.Text(), "");
}

TEST_F(DatabaseTest, AFailedHandOutLeavesTheReportPending) {
  const base::UUID uuid = CreateReport();
  const std::filesystem::path dump = LookUp(uuid).file_path;
  {
    // Nobody may open the file while this handle lives.
    base::win::ScopedHandle exclusive(
        ::CreateFileW(dump.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive.is_valid());
    std::unique_ptr<const UploadReport> upload;
    // With share mode 0 on the other handle the database cannot open the minidump. The report must
    // not be left in the uploading state then, or it would be neither pending nor held by anyone.
    EXPECT_EQ(database_->GetReportForUploading(uuid, &upload, true),
              CrashReportDatabase::kFileSystemError);
    EXPECT_FALSE(upload);
  }
  EXPECT_EQ(Pending(), std::vector<base::UUID>{uuid});
  EXPECT_EQ(LookUp(uuid).upload_attempts, 0);
  std::unique_ptr<const UploadReport> upload;
  EXPECT_EQ(database_->GetReportForUploading(uuid, &upload, true), CrashReportDatabase::kNoError);
}

TEST_F(DatabaseTest, AReportWhoseUploaderDiedIsPendingAgain) {
  const base::UUID abandoned = CreateReport();
  const base::UUID alive = CreateReport();
  // A live uploader through another database object keeps its report.
  auto other = CrashReportDatabase::Initialize(path());
  // Declared after its database, so it is destroyed first; until its outcome is recorded its
  // destructor calls into that database.
  std::unique_ptr<const UploadReport> upload;
  ASSERT_EQ(other->GetReportForUploading(alive, &upload, false), CrashReportDatabase::kNoError);

  // A real process end is needed: destroying the UploadReport within this process would record a
  // failed attempt instead of leaving the report in kUploading.
  test::Child child({L"abandon", path().native(), abandoned.ToWString()});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Wait(), 0u);
  test::LogFileCapture log;
  // Merely listing brings the abandoned report back, since the operation finds it in kUploading
  // with a lease that nobody holds. The other one stays out of the list because its lease is held
  // through the second database object.
  EXPECT_EQ(Pending(), std::vector<base::UUID>{abandoned});
  EXPECT_TRUE(log.Contains("left uploading by a process that ended")) << log.Text();
  std::unique_ptr<const UploadReport> busy;
  EXPECT_EQ(database_->GetReportForUploading(alive, &busy, false), CrashReportDatabase::kBusyError);
  ASSERT_EQ(database_->GetReportForUploading(abandoned, &busy, false),
            CrashReportDatabase::kNoError);
  ASSERT_EQ(database_->RecordUploadComplete(std::move(busy), "x"), CrashReportDatabase::kNoError);
  ASSERT_EQ(other->RecordUploadComplete(std::move(upload), "y"), CrashReportDatabase::kNoError);
  EXPECT_EQ(Completed(), (std::vector<base::UUID>{abandoned, alive}));
}

TEST_F(DatabaseTest, CleanDatabaseRemovesStrayFilesAndDeadRecords) {
  const base::UUID kept = CreateReport("k", {{"a.txt", "a"}});
  const base::UUID gone = CreateReport();
  ASSERT_TRUE(std::filesystem::remove(LookUp(gone).file_path));  // behind the database's back
  // What a writer that crashed before finishing leaves, and strangers.
  base::UUID stray, orphan;
  ASSERT_TRUE(stray.InitializeWithNew() && orphan.InitializeWithNew());
  const std::filesystem::path reports = path() / L"reports", attachments = path() / L"attachments";
  ASSERT_TRUE(WriteStringToFile(reports / (stray.ToWString() + L".dmp"), "partial"));
  ASSERT_TRUE(WriteStringToFile(reports / L"notes.txt", "not ours"));
  // An attachments directory with a well-formed UUID that no report has, and below it one whose
  // name is no UUID at all: the first is the database's to remove, the second is not.
  std::filesystem::create_directories(attachments / orphan.ToWString());
  ASSERT_TRUE(WriteStringToFile(attachments / orphan.ToWString() / L"x.txt", "x"));
  std::filesystem::create_directories(attachments / L"not-a-uuid");

  // Young stray files stay; the dead record goes at once.
  EXPECT_EQ(database_->CleanDatabase(3 * 24 * 3600), 1);
  EXPECT_TRUE(std::filesystem::exists(reports / (stray.ToWString() + L".dmp")));
  EXPECT_EQ(Pending(), std::vector<base::UUID>{kept});

  test::LogFileCapture log;
  EXPECT_EQ(database_->CleanDatabase(0), 1);
  EXPECT_FALSE(std::filesystem::exists(reports / (stray.ToWString() + L".dmp")));
  EXPECT_TRUE(std::filesystem::exists(reports / L"notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(attachments / orphan.ToWString()));
  EXPECT_TRUE(std::filesystem::exists(attachments / L"not-a-uuid"));
  EXPECT_TRUE(log.Contains("unexpected attachment dir name not-a-uuid")) << log.Text();
  EXPECT_TRUE(std::filesystem::exists(attachments / kept.ToWString() / L"a.txt"));
  EXPECT_EQ(Pending(), std::vector<base::UUID>{kept});
  EXPECT_EQ(LookUp(kept).total_size, 2u);
}

TEST_F(DatabaseTest, ThreadsWithTheirOwnHandlesSerialise) {
  constexpr int kThreads = 4, kEach = 15;
  // Sized before the threads start, and each thread appends only to its own element, so the lists
  // need no lock.
  std::vector<std::vector<base::UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &made] {
      // A database object of its own makes each thread meet the others at the lock on the metadata
      // file, as separate processes would.
      auto database = CrashReportDatabase::Initialize(path());
      for (int i = 0; i < kEach; ++i) made[t].push_back(CreateReport("x", {}, database.get()));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> expected, listed;
  for (const auto& list : made) {
    for (const base::UUID& uuid : list) expected.insert(uuid.ToString());
  }
  for (const base::UUID& uuid : Pending()) listed.insert(uuid.ToString());
  // Four threads times 15 reports make 60 distinct UUIDs. Equality with the listing shows that no
  // thread's rewrite of the metadata dropped a record added by another.
  EXPECT_EQ(expected.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(listed, expected);
}

TEST_F(DatabaseTest, TwoProcessesEndWithExactlyTheReportsTheyKept) {
  constexpr int kEach = 60;
  test::StartSignal start;
  const std::filesystem::path out_a = dir_.path() / L"a.txt", out_b = dir_.path() / L"b.txt";
  test::Child a({L"stress", path().native(), start.name(), std::to_wstring(kEach), out_a.native()});
  test::Child b({L"stress", path().native(), start.name(), std::to_wstring(kEach), out_b.native()});
  ASSERT_TRUE(a.started() && b.started());
  start.Fire();
  ASSERT_EQ(a.Wait(), 0u);
  ASSERT_EQ(b.Wait(), 0u);

  std::map<std::string, std::string> expected;  // uuid -> "pending", "uploaded", "skipped"
  for (const auto& out : {out_a, out_b}) {
    std::istringstream lines(ReadFileToString(out));
    std::string uuid, state;
    while (lines >> uuid >> state) EXPECT_TRUE(expected.emplace(uuid, state).second) << uuid;
  }
  // A quarter of each process's reports is deleted again, so 2 * (60 - 15) = 90 must remain.
  EXPECT_EQ(expected.size(), 2u * (kEach - kEach / 4));

  // The file itself, and then the database's view of it, hold exactly those.
  const MetadataParseResult parsed = ParseMetadata(ReadFileToString(metadata_path()));
  ASSERT_EQ(parsed.error, nullptr);
  std::map<std::string, std::string> recorded;
  for (const MetadataRecord& record : parsed.records) {
    std::string state = record.state == ReportState::kPending ? "pending"
                        : record.uploaded                     ? "uploaded"
                                                              : "skipped";
    EXPECT_TRUE(recorded.emplace(record.uuid.ToString(), state).second) << "duplicate";
    if (record.uploaded) {
      // The id is made from the report's own UUID, so an id that ended up in another report's
      // record would show.
      EXPECT_EQ(record.id, "id-" + record.uuid.ToString());
    }
  }
  EXPECT_EQ(recorded, expected);
  std::set<std::string> listed;
  for (const base::UUID& uuid : Pending()) listed.insert(uuid.ToString());
  for (const base::UUID& uuid : Completed()) listed.insert(uuid.ToString());
  // A report stuck in kUploading would be in neither list and leave the count short of 90.
  EXPECT_EQ(listed.size(), expected.size());
  // Every deleted report took its files with it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path() / L"reports")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, expected.size());
}

// The slots keep the order that callers of this table rely on. GCC gives the
// virtual destructor two slots, so GetSettings is the third entry.
TEST(CrashReportDatabaseSlotsTest, OperationsKeepTheirOrder) {
  // Reads the slot from the bytes of a member pointer. In the Itanium C++ ABI, which GCC follows
  // on common platforms, a pointer to a virtual method holds its byte offset in the table plus
  // one: with 8-byte pointers GetSettings has 1 + 2 * 8 = 17, and (17 - 1) / 8 = 2.
  auto slot = [](auto member) {
    struct {
      uintptr_t ptr;
      ptrdiff_t adjust;
    } raw;
    static_assert(sizeof(member) == sizeof(raw));
    std::memcpy(&raw, &member, sizeof(raw));
    return static_cast<int>((raw.ptr - 1) / sizeof(void*));
  };
  // The destructor's two slots are 0 and 1. A virtual method declared ahead of any of these would
  // shift every slot after it, so new ones belong behind the last that is checked.
  EXPECT_EQ(slot(&CrashReportDatabase::GetSettings), 2);
  EXPECT_EQ(slot(&CrashReportDatabase::PrepareNewCrashReport), 3);
  EXPECT_EQ(slot(&CrashReportDatabase::FinishedWritingCrashReport), 4);
  EXPECT_EQ(slot(&CrashReportDatabase::LookUpCrashReport), 5);
  EXPECT_EQ(slot(&CrashReportDatabase::GetPendingReports), 6);
  EXPECT_EQ(slot(&CrashReportDatabase::GetCompletedReports), 7);
  EXPECT_EQ(slot(&CrashReportDatabase::GetReportForUploading), 8);
  EXPECT_EQ(slot(&CrashReportDatabase::SkipReportUpload), 9);
  EXPECT_EQ(slot(&CrashReportDatabase::DeleteReport), 10);
  EXPECT_EQ(slot(&CrashReportDatabase::RequestUpload), 11);
  EXPECT_EQ(slot(&CrashReportDatabase::CleanDatabase), 12);
  EXPECT_EQ(slot(&CrashReportDatabase::DatabasePath), 13);
  EXPECT_EQ(slot(&CrashReportDatabase::RecordUploadAttempt), 14);
}

}  // namespace
}  // namespace kestrel
