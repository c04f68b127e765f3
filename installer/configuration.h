// What the stub learns at start: its arguments, the raw command line and
// whether the extracted files are to be removed at the end.
#ifndef INSTALLER_CONFIGURATION_H_
#define INSTALLER_CONFIGURATION_H_

#include <windows.h>

#include "installer/invalid_switch.h"
#include "installer/registry_text.h"
#include "installer/scoped_handle.h"

namespace installer {

inline constexpr wchar_t kCleanupKeyPath[] = L"Software\\Stratum";
inline constexpr wchar_t kCleanupValueName[] = L"StrataInstallerCleanup";

class Configuration {
 public:
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads the cleanup setting and splits COMMAND_LINE; false when it cannot
  // be split into arguments.
  bool Initialize(const wchar_t* command_line);

  int argument_count() const { return argument_count_; }
  const wchar_t* const* arguments() const { return arguments_.get(); }
  const wchar_t* command_line() const { return command_line_; }
  bool has_invalid_switch() const { return has_invalid_switch_; }
  bool should_delete_extracted_files() const { return should_delete_extracted_files_; }

 private:
  ScopedLocalAlloc<wchar_t**> arguments_;
  int argument_count_ = 0;
  const wchar_t* command_line_ = nullptr;
  bool has_invalid_switch_ = false;
  bool should_delete_extracted_files_ = true;
};

}  // namespace installer

#endif  // INSTALLER_CONFIGURATION_H_
