/*
 * Sends the process's log to one file and reads back the part written since a capture began, and
 * starts and waits for child processes. A capture sets up logging itself, then remembers the
 * file's size as its starting point. For overlapping children, make the signal first, pass its
 * name in their arguments, fire it, then wait for each.
 */
#include "kestrel/util/test/database_test_util.h"

#include <atomic>
#include <mutex>

#include "base/files/file_util_win.h"
#include "base/logging.h"
#include "testing/support/test_support.h"

namespace kestrel::test {
namespace {

std::wstring& LogFilePath() {
  static std::wstring path;
  return path;
}

// Nothing is escaped, so an argument must hold no quotes and not end in a backslash.
std::wstring Quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }

}  // namespace

void LogToTestFile() {
  static std::once_flag once;
  std::call_once(once, [] {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    LogFilePath() = std::wstring(temp) + L"kestrel-util-test-" +
                    std::to_wstring(::GetCurrentProcessId()) + L".log";
    logging::LoggingSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = LogFilePath();
    settings.delete_old_log_file = true;
    logging::InitLogging(settings);
  });
}

LogFileCapture::LogFileCapture() {
  LogToTestFile();
  // A log file that does not exist yet counts as empty.
  const std::optional<base::PathInfo> info = base::QueryPath(LogFilePath());
  start_ = info ? static_cast<int64_t>(info->size) : 0;
}

std::string LogFileCapture::Text() const {
  const std::string all = testing_support::ReadFileToString(LogFilePath());
  // With a start of 100 and 250 bytes in the file, the last 150 are returned.
  return start_ < static_cast<int64_t>(all.size()) ? all.substr(static_cast<size_t>(start_)) : "";
}

Child::Child(const std::vector<std::wstring>& args) {
  std::wstring command_line =
      Quote((testing_support::BinDir() / L"kestrel_util_test_child.exe").native());
  for (const std::wstring& arg : args) command_line += L" " + Quote(arg);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write to the command line, hence the mutable buffer.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return;
  }
  process_.Set(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
}

DWORD Child::Wait(DWORD timeout_ms) {
  // A child that never started gives the same code as one killed for running over.
  if (!process_.is_valid()) return 0xDEAD;
  if (::WaitForSingleObject(process_.Get(), timeout_ms) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_.Get(), 0xDEAD);
    ::WaitForSingleObject(process_.Get(), INFINITE);
  }
  DWORD code = 0xDEAD;
  ::GetExitCodeProcess(process_.Get(), &code);
  return code;
}

StartSignal::StartSignal() {
  static std::atomic<int> counter{0};
  // The process id and counter keep names apart between test processes and within one.
  name_ = L"kestrel-util-test-start-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(counter++);
  event_.Set(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str()));
}

}  // namespace kestrel::test
