// Helpers for tests that start real programs under Wine.
#ifndef TESTING_SUPPORT_TEST_SUPPORT_H_
#define TESTING_SUPPORT_TEST_SUPPORT_H_

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/win/scoped_handle.h"

namespace testing_support {

// The directory that holds every built program (the test's own directory).
std::filesystem::path BinDir();

// A fresh directory under the system temp directory, removed on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object (children started
// meanwhile inherit it), then restores the earlier value.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::wstring name, const std::wstring& value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// Starts COMMAND_LINE and returns its process handle, or an invalid one.
base::win::ScopedHandle StartProcess(const std::wstring& command_line,
                                     const std::filesystem::path& current_directory = {},
                                     bool inherit_handles = false);

struct ProcessResult {
  DWORD exit_code = 0;
  bool timed_out = false;
};

// Starts COMMAND_LINE, waits up to TIMEOUT_MS (killing it then) and returns
// its full exit code; nullopt when it cannot be started.
std::optional<ProcessResult> RunProcess(const std::wstring& command_line, DWORD timeout_ms = 60000,
                                        const std::filesystem::path& current_directory = {},
                                        bool inherit_handles = false);

// As RunProcess, with the child's standard output and error both going to
// OUTPUT_FILE (created anew).
std::optional<ProcessResult> RunProcessWithOutput(const std::wstring& command_line,
                                                  const std::filesystem::path& output_file,
                                                  DWORD timeout_ms = 60000);

// The seed of a randomised test: ORVANE_TEST_SEED when that is set, else
// SEED. Printed either way, so that a failure can be run again as it was.
uint64_t TestSeed(uint64_t seed);

std::string ReadFileToString(const std::filesystem::path& path);
bool WriteStringToFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace testing_support

#endif  // TESTING_SUPPORT_TEST_SUPPORT_H_
