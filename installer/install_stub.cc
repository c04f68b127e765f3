/*
 * Runs the stub's steps in order, from reading the configuration to removing the extracted files.
 * A failure before unpacking returns its exit code at once. From unpacking on, the code is carried
 * to the end, so that cleanup also follows a failed unpack or setup.
 */
#include "installer/install_stub.h"

#include <windows.h>

#include "installer/configuration.h"
#include "installer/delete_with_retry.h"
#include "installer/exit_codes.h"
#include "installer/resources.h"
#include "installer/run_setup.h"
#include "installer/work_dir.h"

namespace installer {

bool GetBaseDirectory(const wchar_t* module_path, PathString* base_directory) {
  base_directory->clear();
  const size_t length = wcslen(module_path);
  if (length == 0 || length >= kMaxPath) return false;
  const wchar_t* slash = wcsrchr(module_path, L'\\');
  // The + 1 keeps the backslash: in "C:\a\stub.exe" the last one is at index 4, so five
  // characters, "C:\a\", are copied.
  return slash && base_directory->AppendN(module_path, slash - module_path + 1);
}

int RunInstallStub() {
  Configuration configuration;
  if (!configuration.Initialize(::GetCommandLineW())) return kArgumentsUnavailable;
  if (configuration.has_invalid_switch()) return kInvalidSwitch;

  PathString module_path;
  // A path that does not fit is cut and the buffer's size returned, hence the test against the
  // capacity below.
  const DWORD length =
      ::GetModuleFileNameW(nullptr, module_path.data(), static_cast<DWORD>(module_path.capacity()));
  PathString base_directory;
  // Without a directory of its own the stub has nowhere to work.
  if (length == 0 || length >= module_path.capacity() ||
      !GetBaseDirectory(module_path.get(), &base_directory)) {
    return kPathTooLong;
  }

  PathString work_dir;
  int exit_code = GetWorkDir(base_directory.get(), &work_dir);
  if (exit_code != kSuccess) return exit_code;

  UnpackedResources unpacked;
  exit_code = UnpackBinaryResources(work_dir.get(), &unpacked);
  // What is left to do needs little memory; give the pages back while setup runs.
  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));
  if (exit_code == kSuccess) {
    exit_code = RunSetup(unpacked.archive_name.get(), unpacked.archive_type.get(),
                         unpacked.setup_path.get(), configuration.command_line());
  }
  // The file goes first because a directory must be empty to be deleted. A failed delete leaves
  // the exit code alone.
  if (configuration.should_delete_extracted_files()) {
    if (!unpacked.setup_path.empty()) DeleteWithRetry(unpacked.setup_path.get());
    DeleteWithRetry(work_dir.get());
  }
  return exit_code;
}

}  // namespace installer
