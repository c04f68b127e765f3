/*
 * Turns a job level into Windows job limits and applies them to a newly made job object. Create
 * starts from the level's table entry, adds the memory limit and kill-on-close, takes out the UI
 * exceptions, and gives the job up again if either set of limits is refused. Later changes to the
 * process limit start from the limits recorded by Create, so that has to succeed first.
 */
#include "sandbox/win/src/broker/job_object.h"

#include "sandbox/win/src/config/config_base.h"

namespace sandbox {

JobLevelLimits GetJobLevelLimits(JobLevel level) {
  switch (level) {
    case JobLevel::kLockdown:
      return {JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION, 1,
              0xFF};
    case JobLevel::kLimitedUser:
      return {JOB_OBJECT_LIMIT_ACTIVE_PROCESS, 1,
              JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                  JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS};
    case JobLevel::kInteractive:
      return {0, 0,
              JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_DESKTOP |
                  JOB_OBJECT_UILIMIT_EXITWINDOWS};
    case JobLevel::kUnprotected:
      return {0, 0, 0};
  }
  return {0, 0, 0};
}

namespace {

// GetJobLevelLimits gives all zeros both for kUnprotected and for a value no case matches, so
// Create needs this test to tell the two apart.
bool IsKnownLevel(JobLevel level) {
  return level == JobLevel::kLockdown || level == JobLevel::kLimitedUser ||
         level == JobLevel::kInteractive || level == JobLevel::kUnprotected;
}

}  // namespace

DWORD JobObject::Create(JobLevel level, uint32_t ui_exceptions, size_t memory_limit) {
  if (job_.is_valid()) return ERROR_ALREADY_INITIALIZED;
  job_.Set(::CreateJobObjectW(nullptr, nullptr));
  if (!job_.is_valid()) return ::GetLastError();

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {};
  if (IsKnownLevel(level)) {
    const JobLevelLimits level_limits = GetJobLevelLimits(level);
    limits.BasicLimitInformation.LimitFlags = level_limits.limit_flags;
    limits.BasicLimitInformation.ActiveProcessLimit = level_limits.active_process_limit;
    ui.UIRestrictionsClass = level_limits.ui_restrictions;
    if (memory_limit) {
      limits.ProcessMemoryLimit = memory_limit;
      limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    }
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  }
  // A job without its limits (kill-on-close among them) must not be kept.
  if (!limits_.Set(job_.get(), limits)) return Abandon();
  // Each exception bit lifts one restriction: 0xFF with exception 0x20 leaves 0xDF.
  ui.UIRestrictionsClass &= ~ui_exceptions;
  if (!::SetInformationJobObject(job_.get(), JobObjectBasicUIRestrictions, &ui, sizeof(ui))) {
    return Abandon();
  }
  ui_restrictions_ = ui.UIRestrictionsClass;
  return ERROR_SUCCESS;
}

DWORD JobObject::Abandon() {
  // Saved first because closing the handle may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  job_.Close();
  limits_ = {};
  ::SetLastError(error);
  return error;
}

DWORD JobObject::LimitActiveProcesses(DWORD count) {
  if (!job_.is_valid()) return ERROR_NO_DATA;
  // Set takes a whole structure, so the change is made on a copy of the recorded limits; a fresh
  // structure would drop kill-on-close and the memory limit.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = limits_.Query();
  limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limits.BasicLimitInformation.ActiveProcessLimit = count;
  if (!limits_.Set(job_.get(), limits)) return ::GetLastError();
  return ERROR_SUCCESS;
}

SandboxResult CreateJob(ConfigBase& config, JobObject* job) {
  // Tested here because Create's ERROR_ALREADY_INITIALIZED would come out as kJobCreateFailed
  // below.
  if (job->IsValid()) return kBadParams;
  const DWORD error = job->Create(config.GetJobLevel(), config.ui_exceptions(),
                                  static_cast<size_t>(config.job_memory_limit()));
  return error == ERROR_SUCCESS ? kOk : kJobCreateFailed;
}

}  // namespace sandbox
