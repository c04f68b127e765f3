/*
 * Tests the prune conditions, a single pruning pass and the thread that repeats such passes. The
 * conditions are first asked directly about made-up reports, then driven by a pass over an
 * in-memory database whose lists and failures the test sets, and last run against a real database
 * in a temporary directory. Some conditions carry state from one report to the next, so the order
 * of the reports and the reset between passes decide the expected answers. Where a condition is
 * handed to an owner but still has to be inspected, the test keeps a raw pointer, valid only while
 * that owner lives.
 */
#include "kestrel/util/prune_crash_reports.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "kestrel/util/report_metadata.h"
#include "kestrel/util/test/database_test_util.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

constexpr time_t kDay = 24 * 60 * 60;
constexpr uint64_t kMiB = 1024 * 1024;

// The tag becomes the last byte of an otherwise zero UUID, so equal tags give equal UUIDs.
// MakeReport(0, 0, 1).uuid therefore names the report made elsewhere with tag 1, whatever its time
// and size.
Report MakeReport(time_t creation_time, uint64_t total_size, uint8_t tag = 0) {
  Report report;
  uint8_t bytes[16] = {};
  bytes[15] = tag;
  report.uuid = base::UUID::FromBytes(bytes);
  report.creation_time = creation_time;
  report.total_size = total_size;
  return report;
}

// The sizes of a row are offered in order to one condition. A limit is still met when the total
// equals it: 1024 bytes count as 1 KiB and pass a limit of 1, while 1025 bytes count as 2 and do
// not. With a limit of 128 * 1024, reports of 60 MiB bring the total to 61440, 122880 and 184320
// KiB, and only the third exceeds 131072.
TEST(PruneConditionTest, DatabaseSizeRoundsEachReportUpToWholeKiB) {
  const struct {
    size_t max_kb;
    std::vector<uint64_t> sizes;
    std::vector<bool> pruned;
  } kCases[] = {
      {1, {1}, {false}},
      {1, {1024}, {false}},
      {1, {1025}, {true}},
      {1, {0, 1, 0}, {false, false, false}},
      {2, {1, 1, 1}, {false, false, true}},
      {2, {2048, 1}, {false, true}},
      // Once over, every later report goes, however small.
      {3, {4096, 1, 0}, {true, true, true}},
      {180 * 1024, {60 * kMiB, 60 * kMiB, 60 * kMiB, 1}, {false, false, false, true}},
      {128 * 1024, {60 * kMiB, 60 * kMiB, 60 * kMiB}, {false, false, true}},
  };
  for (const auto& c : kCases) {
    DatabaseSizePruneCondition condition(c.max_kb);
    // The second pass must give the same answers as the first. If the reset left the total
    // standing, the row {1, {1024}} would start at 1, reach 2 and prune.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<bool> pruned;
      for (uint64_t size : c.sizes)
        pruned.push_back(condition.ShouldPruneReport(MakeReport(0, size)));
      EXPECT_EQ(pruned, c.pruned) << "max " << c.max_kb << " pass " << pass;
      // The running total starts again at 0.
      condition.ResetPruneCondition();
    }
  }
}

TEST(PruneConditionTest, AgeCutsAtTheStartOfTheUtcDay) {
  const time_t now = 1766100000;  // 2025-12-18 23:20 UTC
  // Integer division drops the time of day: 1766100000 / 86400 is 20440, and 20440 * 86400 is
  // 1766016000, which is 84000 seconds before `now`.
  const time_t midnight = now / kDay * kDay;
  AgePruneCondition condition(365, now);
  EXPECT_EQ(condition.oldest_report_time(), midnight - 365 * kDay);
  // The cutoff is exclusive: a report made in that very second stays and one made a second earlier
  // goes. A report exactly 365 days old is still 84000 seconds on the young side, because the
  // cutoff was moved back to midnight.
  const struct {
    time_t created;
    bool pruned;
  } kCases[] = {
      {now - 366 * kDay, true},  {midnight - 365 * kDay - 1, true}, {midnight - 365 * kDay, false},
      {now - 365 * kDay, false}, {now - 364 * kDay, false},         {now, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(condition.ShouldPruneReport(MakeReport(c.created, 1)), c.pruned) << c.created;
  }
}

// Answers from a list and counts what it was asked.
class ScriptedCondition final : public PruneCondition {
 public:
  explicit ScriptedCondition(bool answer) : answer_(answer) {}
  bool ShouldPruneReport(const Report& /*report*/) override {
    ++asked;
    return answer_;
  }
  void ResetPruneCondition() override { ++resets; }
  // Public, so that a test can read the counts through a raw pointer after the condition has been
  // moved into its owner.
  int asked = 0;
  int resets = 0;

 private:
  const bool answer_;
};

TEST(PruneConditionTest, BinaryAsksTheRightOnlyWhenTheLeftDoesNotDecide) {
  const struct {
    BinaryPruneCondition::Operator op;
    bool left, right, result;
    // Expected calls to the right side: 0 where a false AND or a true OR is already settled by the
    // left.
    int right_asked;
  } kCases[] = {
      {BinaryPruneCondition::AND, false, true, false, 0},
      {BinaryPruneCondition::AND, true, false, false, 1},
      {BinaryPruneCondition::AND, true, true, true, 1},
      {BinaryPruneCondition::OR, true, false, true, 0},
      {BinaryPruneCondition::OR, false, false, false, 1},
      {BinaryPruneCondition::OR, false, true, true, 1},
  };
  for (const auto& c : kCases) {
    auto left = std::make_unique<ScriptedCondition>(c.left);
    auto right = std::make_unique<ScriptedCondition>(c.right);
    // Taken before the moves below empty the unique_ptrs. The condition owns both objects from
    // then on, so these pointers last until the end of the iteration.
    ScriptedCondition* l = left.get();
    ScriptedCondition* r = right.get();
    BinaryPruneCondition condition(c.op, std::move(left), std::move(right));
    EXPECT_EQ(condition.ShouldPruneReport(MakeReport(0, 0)), c.result);
    EXPECT_EQ(l->asked, 1);
    EXPECT_EQ(r->asked, c.right_asked);
    // The reset has to reach both sides, even a right side that was not asked about the last
    // report, since it may hold state from earlier ones.
    condition.ResetPruneCondition();
    EXPECT_EQ(l->resets, 1);
    EXPECT_EQ(r->resets, 1);
  }
}

// A database whose lists and deletions the test controls.
class ListedDatabase final : public CrashReportDatabase {
 public:
  // Listing and deleting are the calls that the tests control; the other overrides return a fixed
  // error or an empty value.
  Settings* GetSettings() override { return nullptr; }
  OperationStatus PrepareNewCrashReport(std::unique_ptr<NewReport>*) override {
    return kDatabaseError;
  }
  OperationStatus FinishedWritingCrashReport(std::unique_ptr<NewReport>, base::UUID*) override {
    return kDatabaseError;
  }
  OperationStatus LookUpCrashReport(const base::UUID&, Report*) override { return kDatabaseError; }
  OperationStatus GetPendingReports(std::vector<Report>* reports) override {
    *reports = pending;
    // The list is filled in even when the status is a failure, so a pass that ignored the status
    // would find reports to delete and be noticed.
    return pending_status;
  }
  OperationStatus GetCompletedReports(std::vector<Report>* reports) override {
    *reports = completed;
    return completed_status;
  }
  OperationStatus GetReportForUploading(const base::UUID&, std::unique_ptr<const UploadReport>*,
                                        bool) override {
    return kDatabaseError;
  }
  OperationStatus SkipReportUpload(const base::UUID&, Metrics::CrashSkippedReason) override {
    return kDatabaseError;
  }
  // Records the attempt before deciding its outcome, so `deleted` also holds the UUID whose
  // deletion fails. The report stays in `pending` or `completed`; a test that wants it gone has to
  // remove it there.
  OperationStatus DeleteReport(const base::UUID& uuid) override {
    deleted.push_back(uuid);
    return uuid == undeletable ? kFileSystemError : kNoError;
  }
  OperationStatus RequestUpload(const base::UUID&) override { return kDatabaseError; }
  int CleanDatabase(time_t) override { return 0; }
  std::filesystem::path DatabasePath() override { return {}; }
  OperationStatus RecordUploadAttempt(UploadReport*, bool, const std::string&) override {
    return kDatabaseError;
  }
  OperationStatus ListAllReports(std::vector<ReportListing>*, MetadataHealth*) override {
    return kDatabaseError;
  }
  OperationStatus Repair(bool, RepairResult*) override { return kDatabaseError; }

  std::vector<Report> pending, completed;
  OperationStatus pending_status = kNoError, completed_status = kNoError;
  std::vector<base::UUID> deleted;
  // MakeReport leaves the first byte of its UUIDs zero, so this default matches none of them and
  // deletions succeed until a test sets another value.
  base::UUID undeletable = base::UUID::FromBytes({0xff});
};

TEST(PruneCrashReportDatabaseTest, NewestFirstAcrossPendingAndCompleted) {
  test::LogToTestFile();
  ListedDatabase database;
  // Three reports of 60 MiB: the oldest takes the total to 180 MiB.
  const time_t now = time(nullptr);
  // Creation order runs across the two lists: tag 3, then 2 from the pending list, then 1. With
  // ages of a few minutes the one-year half of the default condition stays out of play, and the
  // 128 MiB limit alone decides.
  database.completed = {MakeReport(now - 100, 60 * kMiB, 3), MakeReport(now - 300, 60 * kMiB, 1)};
  database.pending = {MakeReport(now - 200, 60 * kMiB, 2)};
  std::unique_ptr<PruneCondition> condition = PruneCondition::GetDefault();
  EXPECT_EQ(PruneCrashReportDatabase(&database, condition.get()), 1u);
  ASSERT_EQ(database.deleted.size(), 1u);
  EXPECT_EQ(database.deleted[0], MakeReport(0, 0, 1).uuid);

  // The condition was reset: the next pass counts from zero again.
  database.deleted.clear();
  // Takes out tag 1, which the fake still lists after its deletion. The other two make 120 MiB and
  // fit; counted on top of the earlier 180 MiB, both would be deleted.
  database.completed.pop_back();
  EXPECT_EQ(PruneCrashReportDatabase(&database, condition.get()), 0u);
  EXPECT_TRUE(database.deleted.empty());
}

TEST(PruneCrashReportDatabaseTest, FailuresAreLoggedAndNotCounted) {
  test::LogToTestFile();
  ListedDatabase database;
  database.pending = {MakeReport(1, 1, 1)};
  database.completed = {MakeReport(2, 1, 2)};
  // Tag 2 is the newer report and so is tried first. Two attempts with a count of 1 show that the
  // pass goes on after a failed deletion.
  database.undeletable = MakeReport(0, 0, 2).uuid;
  ScriptedCondition all(true);
  {
    test::LogFileCapture log;
    EXPECT_EQ(PruneCrashReportDatabase(&database, &all), 1u);
    EXPECT_EQ(database.deleted.size(), 2u);
    EXPECT_TRUE(log.Contains("Database Pruning: Failed to remove report " +
                             database.undeletable.ToString()));
  }
  const struct {
    CrashReportDatabase::OperationStatus pending, completed;
    const char* message;
  } kCases[] = {
      {CrashReportDatabase::kDatabaseError, CrashReportDatabase::kNoError,
       "PruneCrashReportDatabase: Failed to get pending reports"},
      {CrashReportDatabase::kNoError, CrashReportDatabase::kFileSystemError,
       "PruneCrashReportDatabase: Failed to get completed reports"},
  };
  for (const auto& c : kCases) {
    database.deleted.clear();
    database.pending_status = c.pending;
    database.completed_status = c.completed;
    test::LogFileCapture log;
    // One unreadable list is enough to end the pass with nothing deleted, although the other list
    // was read and the condition would pick all of its reports.
    EXPECT_EQ(PruneCrashReportDatabase(&database, &all), 0u);
    EXPECT_TRUE(database.deleted.empty());
    EXPECT_TRUE(log.Contains(c.message)) << c.message;
  }
}

class RealDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogToTestFile();
    database_ = CrashReportDatabase::Initialize(path());
    ASSERT_TRUE(database_);
  }

  std::filesystem::path path() const { return dir_.path() / L"db"; }

  // Takes a report through the full sequence of prepare, write and finish, and returns the UUID
  // that the database gave it. An attachment size of 0 means no attachment at all, not an empty
  // one.
  base::UUID CreateReport(size_t dump_size, size_t attachment_size = 0) {
    std::unique_ptr<NewReport> report;
    EXPECT_EQ(database_->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
    const std::string dump(dump_size, 'd');
    EXPECT_TRUE(report->Writer()->Write(dump.data(), dump.size()));
    if (attachment_size) {
      // This writer comes from `report`, so it is used before the report is moved into
      // FinishedWritingCrashReport.
      FileWriter* writer = report->AddAttachment("log.txt");
      const std::string data(attachment_size, 'a');
      EXPECT_TRUE(writer && writer->Write(data.data(), data.size()));
    }
    base::UUID uuid;
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(report), &uuid),
              CrashReportDatabase::kNoError);
    return uuid;
  }

  // Joins the pending and completed reports. One that is out for upload is in neither list and so
  // is missing from the result.
  std::set<std::string> Remaining() {
    std::vector<Report> pending, completed;
    EXPECT_EQ(database_->GetPendingReports(&pending), CrashReportDatabase::kNoError);
    EXPECT_EQ(database_->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
    std::set<std::string> uuids;
    for (const auto* list : {&pending, &completed}) {
      for (const Report& report : *list) uuids.insert(report.uuid.ToString());
    }
    return uuids;
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the database is closed before its directory is removed.
  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
};

TEST_F(RealDatabaseTest, SizeCountsAttachmentsAndSkipsReportsBeingUploaded) {
  // 1 + 1 KiB, 2 KiB (1024 + 1 bytes), 1 KiB: 5 KiB in all.
  const base::UUID small = CreateReport(1, 1024);
  const base::UUID odd = CreateReport(1024, 1);
  const base::UUID uploading = CreateReport(1024);
  std::unique_ptr<const UploadReport> upload;
  // The report counts as being uploaded for as long as `upload` is held, so the object has to
  // outlive both pruning passes below.
  ASSERT_EQ(database_->GetReportForUploading(uploading, &upload, false),
            CrashReportDatabase::kNoError);

  // Without the report being uploaded, 4 KiB fit.
  DatabaseSizePruneCondition fits(4);
  // The two listed reports take 2 KiB each, exactly the limit. Had the third been counted, the
  // total would be 5 and one report would go.
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), &fits), 0u);
  // 3 KiB do not: one of the two goes (they were created in the same second
  // or so, so either may be the older).
  DatabaseSizePruneCondition tight(3);
  // The first report asked about brings the total to 2, which fits in 3; the second brings it to 4
  // and is deleted.
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), &tight), 1u);
  const std::set<std::string> left = Remaining();
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count(small.ToString()) || left.count(odd.ToString()));
  // Deleted with its attachments.
  for (const base::UUID& uuid : {small, odd}) {
    if (left.count(uuid.ToString())) continue;
    EXPECT_FALSE(std::filesystem::exists(path() / L"attachments" / uuid.ToWString()));
    EXPECT_FALSE(std::filesystem::exists(path() / L"reports" / (uuid.ToWString() + L".dmp")));
  }
  // Letting go of the upload puts its report back in the lists, next to the one that survived
  // pruning.
  upload.reset();
  EXPECT_EQ(Remaining().size(), 2u);
}

TEST_F(RealDatabaseTest, AgeFromTheTimeTheConditionWasMade) {
  const base::UUID uuid = CreateReport(10);
  std::vector<Report> pending;
  ASSERT_EQ(database_->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(pending.size(), 1u);
  // Read back from the database, so the times below are relative to the stored value. The hour
  // does not matter: 364 days on, the cutoff is the midnight before the creation time less one
  // day; 366 days on, it is the midnight after it.
  const time_t created = pending[0].creation_time;
  // Made 364 days (plus the rest of the day) after the report: kept.
  AgePruneCondition young(365, created + 364 * kDay);
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), &young), 0u);
  // Made 366 days after it: deleted, small as the database is.
  std::unique_ptr<PruneCondition> old = std::make_unique<BinaryPruneCondition>(
      BinaryPruneCondition::OR, std::make_unique<DatabaseSizePruneCondition>(128 * 1024),
      std::make_unique<AgePruneCondition>(365, created + 366 * kDay));
  // The 10-byte dump counts as 1 KiB, far below the size limit, so the left side says no and the
  // age side has to pick it.
  EXPECT_EQ(PruneCrashReportDatabase(database_.get(), old.get()), 1u);
  EXPECT_TRUE(Remaining().empty());
  (void)uuid;
}

// Signals the end of each pass (the reset that ends it).
class PassSignal final : public PruneCondition {
 public:
  // Runs on the prune thread while the test waits on its own, hence the lock around the shared
  // members. Of the dumps in the thread test, 2000 bytes is over the threshold and 10 bytes is
  // not.
  bool ShouldPruneReport(const Report& report) override {
    std::lock_guard<std::mutex> lock(lock_);
    seen_.push_back(report.uuid.ToString());
    return report.total_size > 1000;
  }
  void ResetPruneCondition() override {
    std::lock_guard<std::mutex> lock(lock_);
    ++passes_;
    changed_.notify_all();
  }
  bool WaitForPass() {
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate also covers a pass that ended before the wait began, and it ignores spurious
    // wakeups. After 20 seconds the result is false, so a thread that does no work fails the test
    // and does not hang it. `passes_` never goes down, so this can wait for the first pass only.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return passes_ > 0; });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int passes_ = 0;
  std::vector<std::string> seen_;
};

void SetWriteTime(const std::filesystem::path& file, time_t when) {
  // FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from then
  // to 1970. A `when` of 0 gives 116444736000000000.
  const uint64_t ticks = (static_cast<uint64_t>(when) + 11644473600ULL) * 10000000ULL;
  FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  base::win::ScopedHandle handle(::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A failed ASSERT leaves this helper only; the calling test carries on with the write time
  // unchanged.
  ASSERT_TRUE(handle.is_valid());
  ASSERT_TRUE(::SetFileTime(handle.Get(), nullptr, nullptr, &time));
}

TEST_F(RealDatabaseTest, ThreadCleansThenPrunes) {
  const base::UUID kept = CreateReport(10);
  const base::UUID big = CreateReport(2000);
  const base::UUID vanished = CreateReport(10);
  // Removes the dump behind the database's back, leaving a record without a file for the cleaning
  // step to drop.
  ASSERT_TRUE(std::filesystem::remove(path() / L"reports" / (vanished.ToWString() + L".dmp")));
  // Unrecorded minidumps: one four days old, one two days old.
  base::UUID stale, fresh;
  ASSERT_TRUE(stale.InitializeWithNew());
  ASSERT_TRUE(fresh.InitializeWithNew());
  const std::filesystem::path stale_file = path() / L"reports" / (stale.ToWString() + L".dmp");
  const std::filesystem::path fresh_file = path() / L"reports" / (fresh.ToWString() + L".dmp");
  ASSERT_TRUE(testing_support::WriteStringToFile(stale_file, "x"));
  ASSERT_TRUE(testing_support::WriteStringToFile(fresh_file, "x"));
  // The two ages lie on either side of the three-day kLockfileTtl. Without a changed write time
  // both files would be new and would be kept.
  SetWriteTime(stale_file, time(nullptr) - 4 * kDay);
  SetWriteTime(fresh_file, time(nullptr) - 2 * kDay);
  // Attachments of no report.
  base::UUID orphan;
  ASSERT_TRUE(orphan.InitializeWithNew());
  const std::filesystem::path orphan_dir = path() / L"attachments" / orphan.ToWString();
  ASSERT_TRUE(std::filesystem::create_directory(orphan_dir));
  ASSERT_TRUE(testing_support::WriteStringToFile(orphan_dir / L"log.txt", "x"));

  auto condition = std::make_unique<PassSignal>();
  PassSignal* signal = condition.get();
  // No initial delay, then an hour between passes: one pass runs at once and a second cannot fall
  // within the 20-second wait.
  PruneCrashReportThread thread(database_.get(), std::move(condition), {0, 3600});
  thread.Start();
  // Waiting comes before Stop, which could otherwise arrive before the pass has run.
  ASSERT_TRUE(signal->WaitForPass());
  thread.Stop();

  EXPECT_FALSE(std::filesystem::exists(stale_file));
  EXPECT_TRUE(std::filesystem::exists(fresh_file));
  EXPECT_FALSE(std::filesystem::exists(orphan_dir));
  // The dead record was gone before the condition saw the reports.
  std::vector<std::string> seen = signal->seen();
  // The reports may share a creation second, so their order within the pass is not fixed; both
  // lists are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {kept.ToString(), big.ToString()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  // Pruning took the big report and cleaning took the one without a dump, which leaves a single
  // record.
  EXPECT_EQ(Remaining(), std::set<std::string>{kept.ToString()});
}

}  // namespace
}  // namespace kestrel
