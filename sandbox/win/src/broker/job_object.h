// The job object every sandboxed child runs in, with the limits of its job
// level. Closing the last handle kills whatever still runs in it.
#ifndef SANDBOX_WIN_SRC_BROKER_JOB_OBJECT_H_
#define SANDBOX_WIN_SRC_BROKER_JOB_OBJECT_H_

#include <windows.h>

#include <cstdint>

#include "base/win/platform_gaps/job_limit_record.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

class ConfigBase;

// The limits of a level, before the memory limit and kill-on-close are
// added; exposed for the level table of the tests.
struct JobLevelLimits {
  DWORD limit_flags;
  DWORD active_process_limit;
  DWORD ui_restrictions;
};
JobLevelLimits GetJobLevelLimits(JobLevel level);

class JobObject {
 public:
  JobObject() = default;
  JobObject(const JobObject&) = delete;
  JobObject& operator=(const JobObject&) = delete;

  // MEMORY_LIMIT 0 means none. Returns a Windows error code; on failure no
  // job is kept.
  DWORD Create(JobLevel level, uint32_t ui_exceptions, size_t memory_limit);
  // Returns a Windows error code.
  DWORD LimitActiveProcesses(DWORD count);

  bool IsValid() const { return job_.is_valid(); }
  HANDLE GetHandle() const { return job_.get(); }
  // The extended limits as set (the system's own query is not relied on).
  const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits() const { return limits_.Query(); }
  DWORD ui_restrictions() const { return ui_restrictions_; }

 private:
  // Closes a half-made job; returns the last error.
  DWORD Abandon();

  base::win::ScopedHandle job_;
  base::win::platform_gaps::JobLimitRecord limits_;
  DWORD ui_restrictions_ = 0;
};

// A job for CONFIG's level in JOB: kBadParams when JOB already has one,
// kJobCreateFailed when the system refuses.
SandboxResult CreateJob(ConfigBase& config, JobObject* job);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_JOB_OBJECT_H_
