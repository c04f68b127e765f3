/*
 * Deletes crash reports that a condition selects, either in a single pass or repeatedly from a
 * worker thread. A pass merges pending and completed reports, sorts them newest first and asks the
 * condition about each in turn. That order matters because a condition may carry state from one
 * report to the next, as the size limit does with its running total. The condition is reset once
 * the pass is over.
 */
#include "kestrel/util/prune_crash_reports.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"

namespace kestrel {
namespace {

constexpr time_t kSecondsInDay = 24 * 60 * 60;

}  // namespace

// The size limit is in kilobytes, so 128 * 1024 stands for 128 MB; the age limit is in days.
std::unique_ptr<PruneCondition> PruneCondition::GetDefault() {
  // The size condition stands on the left so that it sees every report.
  return std::make_unique<BinaryPruneCondition>(
      BinaryPruneCondition::OR, std::make_unique<DatabaseSizePruneCondition>(128 * 1024),
      std::make_unique<AgePruneCondition>(365));
}

AgePruneCondition::AgePruneCondition(int max_age_in_days)
    : AgePruneCondition(max_age_in_days, time(nullptr)) {}

// Rounds the cutoff down to a whole day since the epoch, so a report may outlive the limit by up
// to a day. With now = 1000000 and a limit of 1 day, 913600 rounds down to 864000; a report made
// exactly then is kept.
AgePruneCondition::AgePruneCondition(int max_age_in_days, time_t now)
    : oldest_report_time_((now - static_cast<time_t>(max_age_in_days) * kSecondsInDay) /
                          kSecondsInDay * kSecondsInDay) {}

bool AgePruneCondition::ShouldPruneReport(const Report& report) {
  return report.creation_time < oldest_report_time_;
}

// Each report counts in whole kilobytes, rounded up: 1 byte counts as 1 and 1025 bytes as 2.
// Pruned reports stay in the total, so once the limit is passed every later report in the pass is
// pruned too, however small. With a limit of 2, a report of 1025 bytes is kept and a following one
// of 1 byte makes 3 and goes.
bool DatabaseSizePruneCondition::ShouldPruneReport(const Report& report) {
  measured_size_in_kb_ += (report.total_size + 1023) / 1024;
  return measured_size_in_kb_ > max_size_in_kb_;
}

BinaryPruneCondition::BinaryPruneCondition(Operator op, std::unique_ptr<PruneCondition> lhs,
                                           std::unique_ptr<PruneCondition> rhs)
    : op_(op), lhs_(std::move(lhs)), rhs_(std::move(rhs)) {}

// Evaluation short-circuits: the right side is not asked when the left one settles the answer, so
// a condition that keeps a running total can miss reports there.
bool BinaryPruneCondition::ShouldPruneReport(const Report& report) {
  switch (op_) {
    case AND:
      return lhs_->ShouldPruneReport(report) && rhs_->ShouldPruneReport(report);
    case OR:
      return lhs_->ShouldPruneReport(report) || rhs_->ShouldPruneReport(report);
  }
  NOTREACHED();
  return false;
}

void BinaryPruneCondition::ResetPruneCondition() {
  lhs_->ResetPruneCondition();
  rhs_->ResetPruneCondition();
}

// Returns how many reports were really deleted. If either list cannot be read, it returns 0 before
// the condition has seen a report, so there is no state to reset.
size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneCondition* condition) {
  std::vector<Report> all_reports;
  if (database->GetPendingReports(&all_reports) != CrashReportDatabase::kNoError) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get pending reports";
    return 0;
  }
  std::vector<Report> completed_reports;
  if (database->GetCompletedReports(&completed_reports) != CrashReportDatabase::kNoError) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get completed reports";
    return 0;
  }
  all_reports.insert(all_reports.end(), completed_reports.begin(), completed_reports.end());
  // Newest first, so that a size limit spends its allowance on recent reports and the older ones
  // are pruned.
  std::sort(all_reports.begin(), all_reports.end(),
            [](const Report& a, const Report& b) { return a.creation_time > b.creation_time; });

  size_t num_pruned = 0;
  for (const Report& report : all_reports) {
    if (!condition->ShouldPruneReport(report)) continue;
    // A failed deletion is logged and left out of the count, and the pass goes on.
    if (database->DeleteReport(report.uuid) == CrashReportDatabase::kNoError) {
      ++num_pruned;
    } else {
      LOG(ERROR) << "Database Pruning: Failed to remove report " << report.uuid.ToString();
    }
  }
  condition->ResetPruneCondition();
  return num_pruned;
}

PruneCrashReportThread::PruneCrashReportThread(CrashReportDatabase* database,
                                               std::unique_ptr<PruneCondition> condition,
                                               PruneThreadTiming timing)
    : timing_(timing),
      thread_(timing.interval, this),
      condition_(std::move(condition)),
      database_(database) {}

// Stops the worker before the members are destroyed, since its passes use the condition. The
// database is passed in as a plain pointer and must stay alive until then.
PruneCrashReportThread::~PruneCrashReportThread() { Stop(); }

void PruneCrashReportThread::Start() { thread_.Start(timing_.initial_delay); }

void PruneCrashReportThread::Stop() { thread_.Stop(); }

void PruneCrashReportThread::DoWork(const WorkerThread* /*thread*/) {
  database_->CleanDatabase(kLockfileTtl);
  PruneCrashReportDatabase(database_, condition_.get());
}

}  // namespace kestrel
