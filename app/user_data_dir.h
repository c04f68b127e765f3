// Where the browser keeps its profiles: the default user data directory and
// the administrator's policy that may move it.
#ifndef APP_USER_DATA_DIR_H_
#define APP_USER_DATA_DIR_H_

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/win/scoped_module.h"

namespace app {

inline constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Stratum";
inline constexpr wchar_t kUserDataDirPolicyValue[] = L"UserDataDir";

// <local application data>\OrvaneBrowser<install suffix>\User Data; false when
// the local application data folder cannot be obtained.
bool GetDefaultUserDataDirectory(std::wstring_view install_suffix, base::FilePath* result);

// Replaces USER_DATA_DIR with the policy value of HKLM, else of HKCU, when one
// is set.
void ApplyUserDataDirectoryPolicy(base::FilePath* user_data_dir);

// The policy's string value under ROOT: REG_SZ as is, REG_EXPAND_SZ with the
// environment expanded, anything else or anything over 1024 characters absent.
std::optional<std::wstring> ReadPolicyString(HKEY root);

// What the path variables of a policy value stand for.
class PathVariableSource {
 public:
  virtual ~PathVariableSource() = default;
  // The shell folder, or empty when it cannot be had.
  virtual std::wstring ShellFolder(int csidl) = 0;
  virtual std::optional<std::wstring> UserName() = 0;
  virtual std::optional<std::wstring> MachineName() = 0;
  virtual std::optional<std::wstring> ClientName() = 0;
  virtual std::optional<std::wstring> SessionName() = 0;
};

// Strips one pair of enclosing quotes and replaces the first occurrence of
// each variable.
std::wstring ExpandPathVariables(std::wstring value, PathVariableSource& source);

// The shell, account and terminal-services answers of this machine.
class SystemPathVariableSource : public PathVariableSource {
 public:
  SystemPathVariableSource();
  SystemPathVariableSource(const SystemPathVariableSource&) = delete;
  SystemPathVariableSource& operator=(const SystemPathVariableSource&) = delete;
  ~SystemPathVariableSource() override;

  std::wstring ShellFolder(int csidl) override;
  std::optional<std::wstring> UserName() override;
  std::optional<std::wstring> MachineName() override;
  std::optional<std::wstring> ClientName() override;
  std::optional<std::wstring> SessionName() override;

 private:
  // Loaded on first use and unloaded with this object.
  FARPROC Lookup(base::win::ScopedModule* module, const wchar_t* library, const char* function);
  std::optional<std::wstring> SessionString(int info_class);

  base::win::ScopedModule shell32_;
  base::win::ScopedModule advapi32_;
  base::win::ScopedModule kernel32_;
  base::win::ScopedModule wtsapi32_;
};

}  // namespace app

#endif  // APP_USER_DATA_DIR_H_
