// The environment of a child whose configuration filters it: only the
// variables a sandboxed process needs, the crash handler's pipe among them.
#ifndef SANDBOX_WIN_SRC_CONFIG_ENVIRONMENT_FILTER_H_
#define SANDBOX_WIN_SRC_CONFIG_ENVIRONMENT_FILTER_H_

#include <windows.h>

#include <optional>
#include <string>

namespace sandbox {

// BLOCK is a system environment block (NUL-terminated entries, then a NUL).
// Keeps, in order, the entries whose whole name is one of the kept names
// (case-sensitive); the result is a block of the same form.
std::wstring FilterEnvironmentBlock(const wchar_t* block);

// The filtered block of this process's environment; none when the
// environment cannot be read, with the system error in *ERROR.
std::optional<std::wstring> FilteredEnvironment(DWORD* error);

// While one lives, reading this process's environment fails with ERROR: the
// system fails the read only when it runs out of memory.
class ScopedEnvironmentReadFailureForTesting {
 public:
  explicit ScopedEnvironmentReadFailureForTesting(DWORD error);
  ScopedEnvironmentReadFailureForTesting(const ScopedEnvironmentReadFailureForTesting&) = delete;
  ScopedEnvironmentReadFailureForTesting& operator=(const ScopedEnvironmentReadFailureForTesting&) =
      delete;
  ~ScopedEnvironmentReadFailureForTesting();
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_ENVIRONMENT_FILTER_H_
