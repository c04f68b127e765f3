// The installer stub's whole run, from its command line to its exit code.
#ifndef INSTALLER_INSTALL_STUB_H_
#define INSTALLER_INSTALL_STUB_H_

#include "installer/fixed_string.h"

namespace installer {

// The directory of MODULE_PATH with its trailing backslash; false when the
// path is empty, does not fit or has no directory part.
bool GetBaseDirectory(const wchar_t* module_path, PathString* base_directory);

// Extracts the setup program, runs it against the archive in the stub's own
// resources, cleans up and returns the process exit code.
int RunInstallStub();

}  // namespace installer

#endif  // INSTALLER_INSTALL_STUB_H_
