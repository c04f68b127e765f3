// exit_code_runner.exe COMMAND [ARGS...]
// Runs a command, waits for it and prints its full 32-bit exit code as
// "exit code 0x%08X" on standard output, and exits with the same code.
// Wine hands the shell only the low byte of an exit status.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/command_line.h"

int wmain() {
  const std::wstring raw = ::GetCommandLineW();
  base::CommandLine self = base::CommandLine::FromString(raw);
  // Everything after our own program name is the command, as written.
  const size_t program_end = raw.find(self.GetProgram().native());
  std::wstring command = raw.substr(
      program_end == std::wstring::npos ? 0 : program_end + self.GetProgram().native().size());
  if (!command.empty() && command[0] == L'"') command.erase(0, 1);
  while (!command.empty() && command[0] == L' ') command.erase(0, 1);
  if (command.empty()) {
    std::fprintf(stderr, "usage: exit_code_runner.exe COMMAND [ARGS...]\n");
    return 2;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "exit_code_runner: cannot start the command (error %lu)\n",
                 ::GetLastError());
    return 2;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit code 0x%08lX\n", code);
  std::fflush(stdout);
  return static_cast<int>(code);
}
