/*
 * Cuts an environment block down to an allow list of variable names. FilteredEnvironment reads
 * this process's block and hands it to FilterEnvironmentBlock, which walks the entries and asks
 * IsKept about each one. A process-wide atomic error code, set and cleared by the testing class,
 * makes the read fail on demand.
 */
#include "sandbox/win/src/config/environment_filter.h"

#include <windows.h>

#include <atomic>
#include <string_view>

#include "base/win/scoped_environment_strings.h"

namespace sandbox {

namespace {

// "PATH" is the spelling Wine's environment uses for "Path".
constexpr std::wstring_view kKeptNames[] = {
    L"Path", L"PATH", L"SystemDrive",  L"SystemRoot",
    L"TEMP", L"TMP",  L"LOCALAPPDATA", L"STRATA_KESTREL_PIPE_NAME"};

// An entry with no equals sign is dropped, and "=C:=C:\work" gives an empty name, which matches
// nothing.
bool IsKept(std::wstring_view entry) {
  const size_t equals = entry.find(L'=');
  if (equals == std::wstring_view::npos) return false;
  const std::wstring_view name = entry.substr(0, equals);
  for (std::wstring_view kept : kKeptNames) {
    if (name == kept) return true;
  }
  return false;
}

std::atomic<DWORD> g_read_failure{0};

}  // namespace

std::wstring FilterEnvironmentBlock(const wchar_t* block) {
  std::wstring result;
  for (const wchar_t* entry = block; entry && *entry;) {
    const std::wstring_view text(entry);
    if (IsKept(text)) {
      result.append(text);
      result.push_back(L'\0');
    }
    entry += text.size() + 1;
  }
  result.push_back(L'\0');
  // An empty block still needs its two terminating units.
  if (result.size() == 1) result.push_back(L'\0');
  return result;
}

std::optional<std::wstring> FilteredEnvironment(DWORD* error) {
  const DWORD injected = g_read_failure.load();
  ::SetLastError(injected);
  // The last error was just set to the injected code, 0 in normal use, so a stale error from an
  // earlier call is not reported as this one's.
  const base::win::ScopedEnvironmentStrings block(injected ? nullptr : ::GetEnvironmentStringsW());
  if (!block.is_valid()) {
    // What fails is the allocation of the copy, which need not say so.
    *error = ::GetLastError();
    if (*error == ERROR_SUCCESS) *error = ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  return FilterEnvironmentBlock(block.Get());
}

ScopedEnvironmentReadFailureForTesting::ScopedEnvironmentReadFailureForTesting(DWORD error) {
  g_read_failure.store(error);
}

ScopedEnvironmentReadFailureForTesting::~ScopedEnvironmentReadFailureForTesting() {
  // Stores 0 rather than an earlier value, so two of these objects must not overlap.
  g_read_failure.store(0);
}

}  // namespace sandbox
