/*
 * Checks jobs made by the system: the limits recorded per level, a later change of the process
 * limit, creation from a configuration, the death of a child when its job closes, and the messages
 * a job posts to a completion port. The last two put a child process in the job before resuming
 * its thread.
 */
#include "sandbox/win/src/broker/job_object.h"

#include "gtest/gtest.h"
#include "sandbox/win/src/config/config_base.h"
#include "sandbox/win/src/test/os_objects_test_util.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

TEST(JobObjectTest, LevelsSetTheirLimits) {
  struct Case {
    JobLevel level;
    uint32_t ui_exceptions;
    size_t memory_limit;
    DWORD flags;
    DWORD active_processes;
    DWORD ui;
  };
  constexpr DWORD kKill = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // In the flags, 0x8 is the active-process limit, 0x400 die-on-unhandled-exception and 0x100 the
  // process memory limit. The last row uses a value outside the four levels.
  const Case cases[] = {
      {JobLevel::kLockdown, 0, 0, 0x8 | 0x400 | kKill, 1, 0xFF},
      {JobLevel::kLockdown, 0x20, 0, 0x8 | 0x400 | kKill, 1, 0xDF},
      {JobLevel::kLimitedUser, 0, 1 << 20, 0x8 | 0x100 | kKill, 1, 0xD8},
      {JobLevel::kInteractive, 0, 0, kKill, 0, 0xC8},
      {JobLevel::kUnprotected, 0, 4096, 0x100 | kKill, 0, 0},
      {static_cast<JobLevel>(9), 0, 4096, 0, 0, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(test.level));
    JobObject job;
    ASSERT_EQ(job.Create(test.level, test.ui_exceptions, test.memory_limit), 0u);
    const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits = job.limits();
    EXPECT_EQ(limits.BasicLimitInformation.LimitFlags, test.flags);
    EXPECT_EQ(limits.BasicLimitInformation.ActiveProcessLimit, test.active_processes);
    // Without flag 0x100 the recorded limit has to be 0, even where the row passes a memory limit,
    // as the last one does.
    EXPECT_EQ(limits.ProcessMemoryLimit, (test.flags & 0x100) ? test.memory_limit : 0);
    EXPECT_EQ(job.ui_restrictions(), test.ui);
    EXPECT_EQ(job.Create(test.level, 0, 0), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  }
  // 144 bytes is the 64-bit layout: 64 for the basic limits, 48 for the I/O counters and four
  // 8-byte memory fields.
  static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
}

TEST(JobObjectTest, ActiveProcessLimitKeepsTheOtherLimits) {
  JobObject none;
  EXPECT_EQ(none.LimitActiveProcesses(0), static_cast<DWORD>(ERROR_NO_DATA));
  JobObject job;
  // kInteractive starts with no process limit, so the active-process flag can only come from
  // LimitActiveProcesses. A count of 0 is a real limit here, not a way to say none.
  ASSERT_EQ(job.Create(JobLevel::kInteractive, 0, 0), 0u);
  ASSERT_EQ(job.LimitActiveProcesses(0), 0u);
  EXPECT_EQ(
      job.limits().BasicLimitInformation.LimitFlags,
      static_cast<DWORD>(JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
  EXPECT_EQ(job.limits().BasicLimitInformation.ActiveProcessLimit, 0u);
}

TEST(JobObjectTest, CreateJobFromConfiguration) {
  ConfigBase config;
  ASSERT_EQ(config.SetJobLevel(JobLevel::kLimitedUser, 0x10), kOk);
  config.SetJobMemoryCap(1 << 24);
  JobObject job;
  ASSERT_EQ(CreateJob(config, &job), kOk);
  EXPECT_EQ(job.limits().ProcessMemoryLimit, size_t{1} << 24);
  // kLimitedUser restricts 0xD8; the exception 0x10 takes out the display-settings bit.
  EXPECT_EQ(job.ui_restrictions(), 0xC8u);
  EXPECT_EQ(CreateJob(config, &job), kBadParams);
}

// Kill-on-close must survive a later change of the limits: the broker lowers
// the active-process limit after the child is in the job.
TEST(JobObjectTest, ClosingTheJobKillsItsChild) {
  for (JobLevel level : {JobLevel::kLockdown, JobLevel::kInteractive}) {
    SCOPED_TRACE(static_cast<uint32_t>(level));
    auto job = std::make_unique<JobObject>();
    ASSERT_EQ(job->Create(level, 0, 0), 0u);
    ChildProcess child = StartTestChild(L"wait");
    ASSERT_TRUE(child.process.is_valid());
    ASSERT_TRUE(::AssignProcessToJobObject(job->GetHandle(), child.process.get()));
    // The child is already in the job, so a limit of 0 leaves it running and only bars further
    // processes.
    ASSERT_EQ(job->LimitActiveProcesses(0), 0u);
    ::ResumeThread(child.thread.get());
    // A zero wait only samples the state: the child must still be alive, or the wait after the
    // reset would prove nothing.
    EXPECT_EQ(::WaitForSingleObject(child.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    job.reset();
    EXPECT_EQ(::WaitForSingleObject(child.process.get(), 20000), WAIT_OBJECT_0);
  }
}

TEST(JobObjectTest, CompletionPortReportsStartAndExit) {
  JobObject job;
  ASSERT_EQ(job.Create(JobLevel::kLockdown, 0, 0), 0u);
  ScopedHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  ASSERT_TRUE(port.is_valid());
  constexpr ULONG_PTR kKey = 0x5A5A;
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT associate = {reinterpret_cast<void*>(kKey), port.get()};
  ASSERT_TRUE(::SetInformationJobObject(
      job.GetHandle(), JobObjectAssociateCompletionPortInformation, &associate, sizeof(associate)));
  ChildProcess child = StartTestChild(L"exit 7");
  ASSERT_TRUE(child.process.is_valid());
  ASSERT_TRUE(::AssignProcessToJobObject(job.GetHandle(), child.process.get()));
  ::ResumeThread(child.thread.get());

  std::vector<DWORD> messages;
  // The empty-job message ends the loop; the 20-second limit on each read turns a missing message
  // into a failure instead of a hang.
  while (messages.empty() || messages.back() != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ASSERT_TRUE(::GetQueuedCompletionStatus(port.get(), &message, &key, &overlapped, 20000))
        << "after " << messages.size() << " messages";
    EXPECT_EQ(key, kKey);
    // For the start and exit messages the overlapped slot carries a process id, not a pointer; the
    // empty-job message names no process.
    if (message != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(overlapped), child.pid);
    }
    messages.push_back(message);
  }
  const std::vector<DWORD> expected = {JOB_OBJECT_MSG_NEW_PROCESS, JOB_OBJECT_MSG_EXIT_PROCESS,
                                       JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO};
  EXPECT_EQ(messages, expected);
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.process.get(), &exit_code));
  EXPECT_EQ(exit_code, 7u);
}

}  // namespace
}  // namespace sandbox
