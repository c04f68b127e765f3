/*
 * Works out the user data directory: a default under the local application data folder, which a
 * registry policy may replace. ApplyUserDataDirectoryPolicy takes the first policy string it can
 * read and passes it through ExpandPathVariables, which strips quotes and fills in variables.
 * Their values come through a PathVariableSource, and the system's version loads the library it
 * needs when a variable is first asked for.
 */
#include "app/user_data_dir.h"

#include <shlobj.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

#include "base/win/scoped_reg_key.h"

namespace app {
namespace {

// The limit on the stored data: 2048 bytes are 1024 characters of two bytes each.
constexpr DWORD kPolicyValueBytes = 2048;
constexpr DWORD kPolicyValueChars = kPolicyValueBytes / sizeof(wchar_t);

struct ShellFolderVariable {
  const wchar_t* name;
  int csidl;
};
// Expanded in this order, one pass for each entry, so text inserted by an earlier entry is also
// searched for the later names.
constexpr ShellFolderVariable kShellFolderVariables[] = {
    {L"${windows}", CSIDL_WINDOWS},
    {L"${program_files}", CSIDL_PROGRAM_FILES},
    {L"${global_app_data}", CSIDL_COMMON_APPDATA},
    {L"${profile}", CSIDL_PROFILE},
    {L"${local_app_data}", CSIDL_LOCAL_APPDATA},
    {L"${roaming_app_data}", CSIDL_APPDATA},
    {L"${documents}", CSIDL_PERSONAL},
};

// Replaces one occurrence and leaves the text alone when there is none.
bool ReplaceFirst(std::wstring* text, std::wstring_view variable, std::wstring_view replacement) {
  const size_t at = text->find(variable);
  if (at == std::wstring::npos) return false;
  text->replace(at, variable.size(), replacement);
  return true;
}

// A system string reader of the "ask for the size, then read" kind.
template <typename Reader>
std::optional<std::wstring> ReadSizedString(Reader read) {
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it only fills in the size.
  read(nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  if (!read(buffer.data(), &size)) return std::nullopt;
  // The size asked for includes the terminator, so "bob" gets a buffer of 4 characters that is cut
  // back to 3 here.
  buffer.resize(buffer.find(L'\0') == std::wstring::npos ? buffer.size() : buffer.find(L'\0'));
  return buffer;
}

}  // namespace

// The suffix is joined straight onto the folder name with no separator. On failure the result is
// left untouched.
bool GetDefaultUserDataDirectory(std::wstring_view install_suffix, base::FilePath* result) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(
          ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return false;
  }
  *result =
      base::FilePath(folder) / (L"OrvaneBrowser" + std::wstring(install_suffix)) / L"User Data";
  return true;
}

std::optional<std::wstring> ReadPolicyString(HKEY root) {
  base::win::ScopedRegKey key;
  if (::RegOpenKeyExW(root, kPolicyKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The extra character stays zero, so the text is terminated even when the data fills all 2048
  // bytes.
  std::vector<wchar_t> data(kPolicyValueChars + 1, L'\0');
  DWORD type = 0;
  DWORD bytes = kPolicyValueBytes;
  const LONG status = ::RegQueryValueExW(key.Get(), kUserDataDirPolicyValue, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data.data()), &bytes);
  // Longer data fails with ERROR_MORE_DATA and so counts as no policy, instead of being cut short.
  if (status != ERROR_SUCCESS) return std::nullopt;
  // The data need not be terminated; it ends at its first NUL.
  std::wstring text(data.data(), bytes / sizeof(wchar_t));
  // c_str() stops at the first NUL, which drops a stored terminator and anything behind it.
  text.resize(std::wstring_view(text.c_str()).size());
  // Only REG_EXPAND_SZ gets environment variables expanded; a plain string keeps its percent
  // signs, and other types are refused.
  if (type == REG_SZ) return text;
  if (type != REG_EXPAND_SZ) return std::nullopt;
  wchar_t expanded[kPolicyValueChars];
  const DWORD length = ::ExpandEnvironmentStringsW(text.c_str(), expanded, kPolicyValueChars);
  // The returned length counts the terminator, so 1024 still fits, while a larger value is the
  // size that would have been needed.
  if (length == 0 || length > kPolicyValueChars) return std::nullopt;
  return std::wstring(expanded);
}

void ApplyUserDataDirectoryPolicy(base::FilePath* user_data_dir) {
  // The machine's policy comes before the user's, and the first readable value ends the search.
  // With neither, the caller's directory stays.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (auto value = ReadPolicyString(root)) {
      SystemPathVariableSource source;
      *user_data_dir = base::FilePath(ExpandPathVariables(std::move(*value), source));
      return;
    }
  }
}

std::wstring ExpandPathVariables(std::wstring value, PathVariableSource& source) {
  // At least two characters are needed, or a lone quote would match itself as both ends. A quoted
  // "D:\data" becomes D:\data; unlike quotes at the two ends are kept.
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  for (const ShellFolderVariable& variable : kShellFolderVariables) {
    const std::wstring_view name(variable.name);
    const size_t at = value.find(name);
    // Skipping here means that no folder is looked up for a variable the text does not use.
    if (at == std::wstring::npos) continue;
    // A folder that cannot be found comes back empty, so its variable vanishes from the text.
    std::wstring folder = source.ShellFolder(variable.csidl);
    const size_t after = at + name.size();
    // "${local_app_data}\x" must not become "C:\...\\x".
    if (!folder.empty() && folder.back() == L'\\' && after < value.size() &&
        value[after] == L'\\') {
      folder.pop_back();
    }
    // Only the first occurrence is replaced; a second one of the same name stays as written.
    value.replace(at, name.size(), folder);
  }
  if (value.find(L"${user_name}") != std::wstring::npos) {
    // Unlike a folder, a name that cannot be read leaves its variable in the text. The same holds
    // for the three below.
    if (auto name = source.UserName()) ReplaceFirst(&value, L"${user_name}", *name);
  }
  if (value.find(L"${machine_name}") != std::wstring::npos) {
    if (auto name = source.MachineName()) ReplaceFirst(&value, L"${machine_name}", *name);
  }
  if (value.find(L"${client_name}") != std::wstring::npos) {
    if (auto name = source.ClientName()) ReplaceFirst(&value, L"${client_name}", *name);
  }
  if (value.find(L"${session_name}") != std::wstring::npos) {
    if (auto name = source.SessionName()) ReplaceFirst(&value, L"${session_name}", *name);
  }
  return value;
}

SystemPathVariableSource::SystemPathVariableSource() = default;

SystemPathVariableSource::~SystemPathVariableSource() = default;

FARPROC SystemPathVariableSource::Lookup(base::win::ScopedModule* module, const wchar_t* library,
                                         const char* function) {
  // The module is kept by the caller, so a second lookup in the same library does not load it
  // again. A missing library or function gives null.
  if (!module->is_valid()) module->Set(::LoadLibraryW(library));
  return module->is_valid() ? ::GetProcAddress(module->Get(), function) : nullptr;
}

std::wstring SystemPathVariableSource::ShellFolder(int csidl) {
  using Function = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
  auto get = reinterpret_cast<Function>(
      reinterpret_cast<void*>(Lookup(&shell32_, L"shell32.dll", "SHGetSpecialFolderPathW")));
  wchar_t folder[MAX_PATH] = {};
  // The final FALSE asks for the path without creating the folder.
  if (!get || !get(nullptr, folder, csidl, FALSE)) return std::wstring();
  return folder;
}

std::optional<std::wstring> SystemPathVariableSource::UserName() {
  using Function = BOOL(WINAPI*)(LPWSTR, LPDWORD);
  auto get = reinterpret_cast<Function>(
      reinterpret_cast<void*>(Lookup(&advapi32_, L"advapi32.dll", "GetUserNameW")));
  if (!get) return std::nullopt;
  return ReadSizedString([get](wchar_t* buffer, DWORD* size) { return get(buffer, size); });
}

std::optional<std::wstring> SystemPathVariableSource::MachineName() {
  using Function = BOOL(WINAPI*)(COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD);
  auto get = reinterpret_cast<Function>(
      reinterpret_cast<void*>(Lookup(&kernel32_, L"kernel32.dll", "GetComputerNameExW")));
  if (!get) return std::nullopt;
  // The lambda fixes the kind of name, which leaves the two-argument form that ReadSizedString
  // calls.
  return ReadSizedString([get](wchar_t* buffer, DWORD* size) {
    return get(ComputerNamePhysicalDnsHostname, buffer, size);
  });
}

std::optional<std::wstring> SystemPathVariableSource::SessionString(int info_class) {
  using Query = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using Free = void(WINAPI*)(PVOID);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(Lookup(&wtsapi32_, L"wtsapi32.dll", "WTSQuerySessionInformationW")));
  auto free = reinterpret_cast<Free>(
      reinterpret_cast<void*>(Lookup(&wtsapi32_, L"wtsapi32.dll", "WTSFreeMemory")));
  // Both functions are required before the query runs: it allocates the buffer, which only
  // WTSFreeMemory may release.
  if (!query || !free) return std::nullopt;
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
             static_cast<WTS_INFO_CLASS>(info_class), &buffer, &bytes) ||
      !buffer) {
    return std::nullopt;
  }
  // The text is copied first because the buffer is gone after the next call.
  std::wstring text(buffer);
  free(buffer);
  return text;
}

std::optional<std::wstring> SystemPathVariableSource::ClientName() {
  return SessionString(WTSClientName);
}

std::optional<std::wstring> SystemPathVariableSource::SessionName() {
  return SessionString(WTSWinStationName);
}

}  // namespace app
