/*
 * Starts the test child with a fresh event name and the module paths on its command line, then
 * blocks until the child signals, exits or 60 seconds have passed. ok_ becomes true only on the
 * signal, so a test checks ok() before it reads the process.
 */
#include "kestrel/snapshot/win/test/snapshot_test_child.h"

#include "base/strings/string_util.h"
#include "testing/support/test_support.h"

namespace kestrel::test {

std::filesystem::path SnapshotTestChild::ExecutablePath() {
  return testing_support::BinDir() / L"kestrel_snapshot_test_child.exe";
}

SnapshotTestChild::SnapshotTestChild(const std::vector<std::filesystem::path>& modules) {
  static int counter = 0;
  const std::wstring event_name = base::UTF8ToWide(
      base::StringPrintf("kestrel-snapshot-child-%lu-%d", ::GetCurrentProcessId(), ++counter));
  base::win::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  command_line_ = L"\"" + ExecutablePath().wstring() + L"\" " + event_name;
  for (const auto& module : modules) command_line_ += L" \"" + module.wstring() + L"\"";

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write to its command line buffer, so it gets a copy.
  std::wstring mutable_command_line = command_line_;
  // The child goes with the test, even when the test is killed.
  job_.Set(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job_.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  // The child starts suspended so that it is in the job before it runs any code.
  if (!::CreateProcessW(nullptr, mutable_command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
    return;
  }
  process_.Set(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  ::AssignProcessToJobObject(job_.Get(), process_.Get());
  ::ResumeThread(thread.Get());
  process_id_ = info.dwProcessId;
  // Waiting on the process too means that a child that exits early ends the wait at once, with a
  // result other than WAIT_OBJECT_0.
  HANDLE waits[] = {ready.Get(), process_.Get()};
  ok_ = ::WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
}

SnapshotTestChild::~SnapshotTestChild() {
  if (process_.is_valid()) {
    ::TerminateProcess(process_.Get(), 0);
    ::WaitForSingleObject(process_.Get(), 10000);
  }
}

}  // namespace kestrel::test
