// Finds the browser's main library for this process type, pre-reads it,
// loads it and hands control to its entry point.
#ifndef APP_MAIN_DLL_LOADER_WIN_H_
#define APP_MAIN_DLL_LOADER_WIN_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "sandbox/win/src/common/sandbox_interfaces.h"

namespace app {

// Names the installation's version directory.
inline constexpr wchar_t kBrowserVersion[] = L"156.0.8078.39";
// Returned when the main library cannot be loaded or has no entry point.
inline constexpr int kMainDllLoadFailedExitCode = 7;

struct MainLibrary {
  const wchar_t* file_name;
  const char* entry_point;
};
inline constexpr MainLibrary kDefaultMainLibrary = {L"strata.dll", "StrataMain"};
inline constexpr MainLibrary kRendererChildModuleLibrary = {L"strata_renderer.dll",
                                                            "StrataRendererMain"};

// A dotted version: components decimal, fitting 32 bits, none empty or with
// a "+", and no leading zero in the first. nullopt when invalid.
std::optional<std::vector<uint32_t>> ParseChildModuleVersion(std::string_view text);

// EXE_DIR\<version>\ChildModules\<version>\strata_renderer.dll, or empty.
base::FilePath GetChildModulePath(const base::FilePath& exe_dir, std::string_view version_text);

// The directory of this executable's own path, or empty.
base::FilePath GetExecutableDirectory();

class MainDllLoader {
 public:
  MainDllLoader();
  MainDllLoader(const MainDllLoader&) = delete;
  MainDllLoader& operator=(const MainDllLoader&) = delete;
  virtual ~MainDllLoader();

  // What needs neither the library entered nor the current directory changed:
  // the sandbox interfaces, the library's path and its pre-read. False when
  // the library cannot be found.
  bool Prepare();
  // After Prepare: loads the library and calls its entry point; 7 when it
  // cannot.
  int Run(HINSTANCE instance, int64_t exe_entry_ticks);

 protected:
  // Runs after the library is loaded and before its entry point is looked up.
  virtual void OnBeforeLaunch(const std::string& process_type, const base::FilePath& dll_path);

 private:
  HMODULE dll_ = nullptr;
  std::string process_type_;
  sandbox::SandboxInterfaces sandbox_interfaces_ = {};
  const MainLibrary* library_ = &kDefaultMainLibrary;
  base::FilePath dll_path_;
  int64_t preread_begin_ = 0;
  int64_t preread_end_ = 0;
};

}  // namespace app

#endif  // APP_MAIN_DLL_LOADER_WIN_H_
