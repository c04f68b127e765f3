#include "sandbox/win/src/config/environment_filter.h"

#include <windows.h>

#include <string_view>

#include "base/logging.h"

namespace sandbox {

namespace {

// "PATH" is the spelling Wine's environment uses for "Path".
constexpr std::wstring_view kKeptNames[] = {
    L"Path", L"PATH", L"SystemDrive",  L"SystemRoot",
    L"TEMP", L"TMP",  L"LOCALAPPDATA", L"STRATA_KESTREL_PIPE_NAME"};

bool IsKept(std::wstring_view entry) {
  const size_t equals = entry.find(L'=');
  if (equals == std::wstring_view::npos) return false;
  const std::wstring_view name = entry.substr(0, equals);
  for (std::wstring_view kept : kKeptNames) {
    if (name == kept) return true;
  }
  return false;
}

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

std::wstring FilteredEnvironment() {
  wchar_t* old_environment = ::GetEnvironmentStringsW();
  CHECK(old_environment);
  std::wstring filtered = FilterEnvironmentBlock(old_environment);
  ::FreeEnvironmentStringsW(old_environment);
  return filtered;
}

}  // namespace sandbox
