// Exit codes of install_stub.exe. Any other code is the setup program's own.
#ifndef INSTALLER_EXIT_CODES_H_
#define INSTALLER_EXIT_CODES_H_

namespace installer {

enum ExitCode : int {
  kSuccess = 0,
  kArgumentsUnavailable = 101,      // CommandLineToArgvW failed.
  kCommandLineTooLong = 105,        // Setup command line overflow or own path unreadable.
  kWaitForSetupFailed = 107,        // Waiting for setup or reading its exit code failed.
  kPathTooLong = 108,               // A path does not fit in kMaxPath.
  kCannotCreateWorkDir = 109,       // No work directory after kWorkDirAttempts.
  kArchiveResourceMissing = 112,    // No archive, or the search failed before finding one.
  kSetupResourceMissing = 115,      // No setup, the search failed later, or a corrupt cabinet.
  kCannotWriteSetup = 116,          // Writing the setup resource to disk failed.
  kSecurityDescriptorFailed = 117,  // The work directory's descriptor could not be built.
  kInvalidSwitch = 118,             // --cleanup or --strata-frame was given.
  kUnsafeResourceName = 119,        // A payload's name is no plain file name.
  kSetupNotFound = 122,             // CreateProcess: ERROR_FILE_NOT_FOUND.
  kSetupPathNotFound = 123,         // CreateProcess: ERROR_PATH_NOT_FOUND.
  kCannotStartSetup = 124,          // CreateProcess: any other error.
};

}  // namespace installer

#endif  // INSTALLER_EXIT_CODES_H_
