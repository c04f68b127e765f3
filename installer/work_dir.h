// The private work directory beside the stub: "ST_" + 5 random upper-case
// hexadecimal digits + ".tmp", with a protected DACL where the volume keeps
// ACLs.
#ifndef INSTALLER_WORK_DIR_H_
#define INSTALLER_WORK_DIR_H_

#include <windows.h>

#include "installer/fixed_string.h"
#include "installer/scoped_handle.h"

namespace installer {

inline constexpr int kWorkDirAttempts = 10;
inline constexpr size_t kMaxSecurityDescriptorText = 300;

// Writes the 5-digit name part for RANDOM (the high nibble of each byte first).
void FormatWorkDirDigits(const unsigned char random[4], wchar_t digits[6]);

// The descriptor text for the work directory with OWNER_SID as the installing
// user; false when it exceeds kMaxSecurityDescriptorText.
bool BuildWorkDirSecurityText(const wchar_t* owner_sid,
                              FixedString<kMaxSecurityDescriptorText>* text);

// Fills DESCRIPTOR for a work directory inside BASE_DIRECTORY; leaves it empty
// (default security) when the volume keeps no ACLs. False on failure.
bool BuildWorkDirSecurityDescriptor(const wchar_t* base_directory,
                                    ScopedLocalAlloc<PSECURITY_DESCRIPTOR>* descriptor);

// Creates the work directory in BASE_DIRECTORY (which ends in a backslash) and
// writes its path, with a trailing backslash, to WORK_DIR. Returns kSuccess,
// kPathTooLong, kSecurityDescriptorFailed or kCannotCreateWorkDir.
int GetWorkDir(const wchar_t* base_directory, PathString* work_dir);

}  // namespace installer

#endif  // INSTALLER_WORK_DIR_H_
