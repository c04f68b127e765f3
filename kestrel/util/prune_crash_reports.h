// Keeps a report database from growing without bound: deletes the reports a
// prune condition picks, newest first.
#ifndef KESTREL_UTIL_PRUNE_CRASH_REPORTS_H_
#define KESTREL_UTIL_PRUNE_CRASH_REPORTS_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/stoppable.h"
#include "kestrel/util/thread/worker_thread.h"

namespace kestrel {

class PruneCondition {
 public:
  // OR of a 128 MiB size condition and a one-year age condition.
  static std::unique_ptr<PruneCondition> GetDefault();

  virtual ~PruneCondition() = default;
  // Called for each report of a pass, newest first; may keep state.
  virtual bool ShouldPruneReport(const Report& report) = 0;
  // Forgets that state; called at the end of each pass.
  virtual void ResetPruneCondition() = 0;
};

// Prunes reports created before the start of the UTC day MAX_AGE_IN_DAYS ago,
// fixed when the condition is made.
class AgePruneCondition final : public PruneCondition {
 public:
  explicit AgePruneCondition(int max_age_in_days);
  // As above, with NOW standing for the current time.
  AgePruneCondition(int max_age_in_days, time_t now);

  bool ShouldPruneReport(const Report& report) override;
  void ResetPruneCondition() override {}
  time_t oldest_report_time() const { return oldest_report_time_; }

 private:
  const time_t oldest_report_time_;
};

// Prunes every report once the reports seen so far, each rounded up to whole
// KiB, exceed MAX_SIZE_IN_KB.
class DatabaseSizePruneCondition final : public PruneCondition {
 public:
  explicit DatabaseSizePruneCondition(size_t max_size_in_kb) : max_size_in_kb_(max_size_in_kb) {}

  bool ShouldPruneReport(const Report& report) override;
  void ResetPruneCondition() override { measured_size_in_kb_ = 0; }

 private:
  const uint64_t max_size_in_kb_;
  uint64_t measured_size_in_kb_ = 0;
};

// AND or OR of two owned conditions; the right one is not asked when the left
// one decides.
class BinaryPruneCondition final : public PruneCondition {
 public:
  enum Operator { AND, OR };

  BinaryPruneCondition(Operator op, std::unique_ptr<PruneCondition> lhs,
                       std::unique_ptr<PruneCondition> rhs);

  bool ShouldPruneReport(const Report& report) override;
  void ResetPruneCondition() override;

 private:
  const Operator op_;
  const std::unique_ptr<PruneCondition> lhs_;
  const std::unique_ptr<PruneCondition> rhs_;
};

// Deletes the pending and completed reports CONDITION picks, in order of
// creation time, newest first; the number deleted. Reports being uploaded are
// neither deleted nor counted.
size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneCondition* condition);

// When the prune thread's passes run, in seconds.
struct PruneThreadTiming {
  double initial_delay = 600;
  double interval = 24 * 60 * 60;
};

// Cleans and prunes a database 10 minutes after Start and then daily.
class PruneCrashReportThread final : public Stoppable, private WorkerThread::Delegate {
 public:
  // Unrecorded report files older than this are removed by each pass.
  static constexpr time_t kLockfileTtl = 3 * 24 * 60 * 60;

  // DATABASE is borrowed.
  PruneCrashReportThread(CrashReportDatabase* database, std::unique_ptr<PruneCondition> condition,
                         PruneThreadTiming timing = {});
  PruneCrashReportThread(const PruneCrashReportThread&) = delete;
  PruneCrashReportThread& operator=(const PruneCrashReportThread&) = delete;
  ~PruneCrashReportThread() override;

  void Start() override;
  void Stop() override;

 private:
  // One pass: clean, then prune.
  void DoWork(const WorkerThread* thread) override;

  const PruneThreadTiming timing_;
  WorkerThread thread_;
  const std::unique_ptr<PruneCondition> condition_;
  CrashReportDatabase* const database_;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_PRUNE_CRASH_REPORTS_H_
