// Stands in for QueryInformationJobObject(JobObjectExtendedLimitInformation),
// which under Wine answers with zeros: a query-modify-set of the limits would
// then drop what was set before (kill-on-close among them). The owner of a
// job sets its limits through this record and reads back what it set.
#ifndef BASE_WIN_PLATFORM_GAPS_JOB_LIMIT_RECORD_H_
#define BASE_WIN_PLATFORM_GAPS_JOB_LIMIT_RECORD_H_

#include <windows.h>

namespace base::win::platform_gaps {

class JobLimitRecord {
 public:
  JobLimitRecord() = default;

  // SetInformationJobObject with LIMITS; remembered only when the system took them.
  bool Set(HANDLE job, const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits);
  // The limits last set (zeros before the first Set).
  const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& Query() const { return limits_; }

 private:
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits_ = {};
};

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_JOB_LIMIT_RECORD_H_
