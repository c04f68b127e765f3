// Wine stand-in: Wine never refuses a file, a pipe, a registry key or
// another process to a restricted token, so a lowered lockdown child would
// reach them all directly. For such a child the interceptors treat each such
// direct call as the Windows kernel would answer that token, without making
// it (making it first could create, truncate or move a file): file requests
// go through the child's policy and the broker as on Windows, process and
// thread opens reach only the child itself, no process, pipe server or
// mailslot is created, and no registry key is created, opened for writing or
// changed. Reads of the registry stay, since Wine's
// own loader reads it in the child.
//
// This is a refusal inside the child's own ntdll stubs: code that makes the
// system call itself, or restores the stubs, gets past it under Wine.
#ifndef SANDBOX_WIN_SRC_TARGET_WINE_FILE_REFUSAL_H_
#define SANDBOX_WIN_SRC_TARGET_WINE_FILE_REFUSAL_H_

#include <windows.h>

namespace sandbox {

// True once LowerPrivileges is done in a child the broker marked
// (g_wine_file_refusal; broker/wine_file_refusal.h decides).
bool LoweredLockdownUnderWine();

// What a marked, lowered child does with NtSetInformationFile of a class.
enum class SetFileInformation {
  kDirect,            // acts on the open file only, as its handle allows
  kDirectWithDelete,  // deletes: made only through a handle opened for DELETE
  kBrokeredRename,    // the broker decides, as on Windows
  kRefused,           // names another file (a link, a short name, a move)
};
SetFileInformation SetFileInformationFor(ULONG info_class);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_WINE_FILE_REFUSAL_H_
