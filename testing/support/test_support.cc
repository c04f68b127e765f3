/*
 * Runs child programs for tests and sets up the directories, environment variables and files they
 * work with. Both ways of running a program to its end launch it through StartWithStartupInfo and
 * then hand the process handle to Wait, which turns it into an exit code and a timeout flag. The
 * scoped objects change the file system or this process's environment when built and undo that
 * when destroyed, so a child must be started while they are alive to see their effect.
 */
#include "testing/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"

namespace testing_support {

std::filesystem::path BinDir() {
  return std::filesystem::path(base::win::GetModulePath(nullptr)).parent_path();
}

ScopedTempDir::ScopedTempDir() {
  wchar_t base[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, base);
  // CreateDirectoryW fails when the name already exists, so success proves the directory is new.
  // The attempt number changes the name on each retry, even within one clock tick.
  for (unsigned attempt = 0;; ++attempt) {
    auto candidate = std::filesystem::path(base) /
                     (L"orvane-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
}

ScopedTempDir::~ScopedTempDir() {
  // Passing an error code keeps a failed removal, such as a file still held open by a child, from
  // throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::wstring name, const std::wstring& value)
    : name_(std::move(name)) {
  const DWORD size = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
  // The size counts the terminating null, so a variable that is set but empty gives 1 and is still
  // saved. An unset one gives 0 and leaves previous_ without a value, which makes the destructor
  // delete the variable.
  if (size > 0) {
    std::wstring previous(size, L'\0');
    // The second call returns the length without the null: for "abc", size is 4 and the string is
    // trimmed to 3.
    previous.resize(::GetEnvironmentVariableW(name_.c_str(), previous.data(), size));
    previous_ = std::move(previous);
  }
  ::SetEnvironmentVariableW(name_.c_str(), value.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  ::SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

namespace {

base::win::ScopedHandle StartWithStartupInfo(const std::wstring& command_line,
                                             const std::filesystem::path& current_directory,
                                             bool inherit_handles, STARTUPINFOW startup) {
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into its command line buffer, so it gets a private copy.
  std::wstring mutable_line = command_line;
  if (!::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, inherit_handles, 0, nullptr,
                        current_directory.empty() ? nullptr : current_directory.c_str(), &startup,
                        &info)) {
    return base::win::ScopedHandle();
  }
  // Owned only so that it is closed on return; callers need just the process handle.
  base::win::ScopedHandle thread(info.hThread);
  return base::win::ScopedHandle(info.hProcess);
}

ProcessResult Wait(const base::win::ScopedHandle& process, DWORD timeout_ms) {
  ProcessResult result;
  // Termination is asynchronous, so the second wait makes sure the process has ended before its
  // exit code is read. A killed child normally reports 0xDEAD.
  if (::WaitForSingleObject(process.Get(), timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    ::TerminateProcess(process.Get(), 0xDEAD);
    ::WaitForSingleObject(process.Get(), INFINITE);
  }
  ::GetExitCodeProcess(process.Get(), &result.exit_code);
  return result;
}

}  // namespace

base::win::ScopedHandle StartProcess(const std::wstring& command_line,
                                     const std::filesystem::path& current_directory,
                                     bool inherit_handles) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  return StartWithStartupInfo(command_line, current_directory, inherit_handles, startup);
}

std::optional<ProcessResult> RunProcessWithOutput(const std::wstring& command_line,
                                                  const std::filesystem::path& output_file,
                                                  DWORD timeout_ms) {
  // The child can use this handle only because it is marked inheritable here and the process is
  // started with inheritance on.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle output(::CreateFileW(output_file.c_str(), GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output.is_valid()) return std::nullopt;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output.Get();
  startup.hStdError = output.Get();
  base::win::ScopedHandle process = StartWithStartupInfo(command_line, {}, true, startup);
  if (!process.is_valid()) return std::nullopt;
  return Wait(process, timeout_ms);
}

std::optional<ProcessResult> RunProcess(const std::wstring& command_line, DWORD timeout_ms,
                                        const std::filesystem::path& current_directory,
                                        bool inherit_handles) {
  base::win::ScopedHandle process = StartProcess(command_line, current_directory, inherit_handles);
  if (!process.is_valid()) return std::nullopt;
  return Wait(process, timeout_ms);
}

std::string ReadFileToString(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteStringToFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

uint64_t TestSeed(uint64_t seed) {
  // A variable that is set but empty counts as unset. Text that doesn't start with a number gives
  // seed 0.
  if (const char* fixed = std::getenv("ORVANE_TEST_SEED"); fixed && *fixed) {
    seed = std::strtoull(fixed, nullptr, 10);
  }
  std::printf("random seed %llu (ORVANE_TEST_SEED=%llu repeats this run)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  // Flushed at once so that the seed is not lost in the buffer if the test crashes.
  std::fflush(stdout);
  return seed;
}

}  // namespace testing_support
