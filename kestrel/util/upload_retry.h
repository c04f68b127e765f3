// When a report whose upload failed for a passing reason (no connection, a
// time-out, a cut answer, a server error) is tried again: after a growing
// delay, up to a fixed number of attempts. The database keeps what this
// needs in every record already (the attempt count and the last attempt).
#ifndef KESTREL_UTIL_UPLOAD_RETRY_H_
#define KESTREL_UTIL_UPLOAD_RETRY_H_

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "kestrel/util/crash_report_database.h"

namespace kestrel {

struct UploadRetrySchedule {
  // The wait after the first, second, ... failed attempt; the last one
  // repeats.
  std::vector<time_t> delays = {15 * 60, 60 * 60, 4 * 60 * 60};
  // After this many failed attempts the report is given up (skipped).
  int max_attempts = 5;
};

// When a pending REPORT is due: nullopt once its attempts are used up; its
// last attempt plus the delay otherwise (0 for a report never tried).
inline std::optional<time_t> NextUploadAttemptTime(const Report& report,
                                                   const UploadRetrySchedule& schedule) {
  if (report.upload_attempts <= 0) return 0;
  if (report.upload_attempts >= schedule.max_attempts) return std::nullopt;
  if (schedule.delays.empty()) return report.last_upload_attempt_time;
  const size_t step =
      std::min(static_cast<size_t>(report.upload_attempts - 1), schedule.delays.size() - 1);
  return report.last_upload_attempt_time + schedule.delays[step];
}

}  // namespace kestrel

#endif  // KESTREL_UTIL_UPLOAD_RETRY_H_
