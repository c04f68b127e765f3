/*
 * Applies limits to a job and records them only on success, so a refused Set leaves the earlier
 * record in place.
 */
#include "base/win/platform_gaps/job_limit_record.h"

namespace base::win::platform_gaps {

bool JobLimitRecord::Set(HANDLE job, const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits) {
  // The system call takes a non-const pointer, hence the copy.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION copy = limits;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &copy, sizeof(copy))) {
    return false;
  }
  limits_ = limits;
  return true;
}

}  // namespace base::win::platform_gaps
