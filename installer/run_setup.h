// Starting the setup program and waiting for its exit code.
#ifndef INSTALLER_RUN_SETUP_H_
#define INSTALLER_RUN_SETUP_H_

namespace installer {

// Runs SETUP_PATH with the setup command line built from the stub's own path,
// the archive resource and RAW_COMMAND_LINE; returns setup's exit code or one
// of the stub's codes (105, 107, 122, 123, 124).
int RunSetup(const wchar_t* archive_name, const wchar_t* archive_type, const wchar_t* setup_path,
             const wchar_t* raw_command_line);

// Starts APPLICATION with COMMAND_LINE (modified in place by the system),
// without inherited handles or a console window, and waits for it.
int RunProcessAndWait(const wchar_t* application, wchar_t* command_line);

}  // namespace installer

#endif  // INSTALLER_RUN_SETUP_H_
