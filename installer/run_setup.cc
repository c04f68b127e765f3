/*
 * Starts the setup program and waits for it without a time limit. RunSetup finds the stub's own
 * path, has the command line built and passes both on; RunProcessAndWait turns a failed start or
 * wait into one of the stub's codes and otherwise returns the child's code.
 */
#include "installer/run_setup.h"

#include <windows.h>

#include "installer/exit_codes.h"
#include "installer/fixed_string.h"
#include "installer/scoped_handle.h"
#include "installer/setup_command_line.h"

namespace installer {

int RunProcessAndWait(const wchar_t* application, wchar_t* command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(application, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return kSetupNotFound;
      case ERROR_PATH_NOT_FOUND:
        return kSetupPathNotFound;
      default:
        return kCannotStartSetup;
    }
  }
  ScopedHandle process(info.hProcess);
  // The thread handle is not needed and is closed at once; the process handle stays open for the
  // wait and the exit code.
  ScopedHandle(info.hThread).Close();
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.Get(), &exit_code)) {
    return kWaitForSetupFailed;
  }
  // The cast keeps all 32 bits, so a crash code such as 0xC0000005 survives as a negative int.
  return static_cast<int>(exit_code);
}

int RunSetup(const wchar_t* archive_name, const wchar_t* archive_type, const wchar_t* setup_path,
             const wchar_t* raw_command_line) {
  PathString stub_path;
  const DWORD length =
      ::GetModuleFileNameW(nullptr, stub_path.data(), static_cast<DWORD>(stub_path.capacity()));
  // GetModuleFileNameW returns the buffer size when it had to cut the path, so a length equal to
  // the capacity means a truncated path.
  if (length == 0 || length >= stub_path.capacity()) return kCommandLineTooLong;

  PathString setup;
  if (!setup.Assign(setup_path)) return kCommandLineTooLong;
  CommandLineString command_line;
  const int result = BuildSetupCommandLine(setup.get(), stub_path.get(), archive_name, archive_type,
                                           raw_command_line, &command_line);
  if (result != kSuccess) return result;
  return RunProcessAndWait(setup.get(), command_line.data());
}

}  // namespace installer
