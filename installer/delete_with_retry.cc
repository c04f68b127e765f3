#include "installer/delete_with_retry.h"

#include <windows.h>

#include "installer/scoped_handle.h"

namespace installer {

namespace {

// Marks PATH for deletion when its last handle closes; returns the system
// error, or ERROR_SUCCESS when it is marked.
DWORD MarkForDeletion(const wchar_t* path) {
  ScopedHandle file(::CreateFileW(
      path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) return ::GetLastError();
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// True when PATH was read-only and no longer is.
bool ClearReadOnly(const wchar_t* path) {
  ScopedHandle file(
      ::CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) return false;
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &basic, sizeof(basic)) ||
      !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof(basic)) != FALSE;
}

}  // namespace

bool DeleteWithRetry(const wchar_t* path, int attempts) {
  // Every pass counts, so that a file system which accepts the mark but keeps
  // the file cannot hold the stub forever.
  for (;; ++attempts) {
    const DWORD error = MarkForDeletion(path);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error == ERROR_SUCCESS) {
      // The next open normally finds nothing.
      if (attempts < kMaxDeleteAttempts) continue;
      return ::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
    }
    if (attempts >= kMaxDeleteAttempts) return false;
    if (error == ERROR_ACCESS_DENIED && ClearReadOnly(path)) continue;
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_DIR_NOT_EMPTY) {
      return false;
    }
    ::Sleep(kDeleteRetryDelayMs);
  }
}

}  // namespace installer
