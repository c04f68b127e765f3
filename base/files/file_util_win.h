// File and directory helpers over Win32: exact reads and writes on owned
// handles, whole-file locks, attribute queries and directory listings.
#ifndef BASE_FILES_FILE_UTIL_WIN_H_
#define BASE_FILES_FILE_UTIL_WIN_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace base {

// Reads until SIZE bytes or the end of the file; the count read, or nullopt
// when a read fails (GetLastError() tells why).
std::optional<size_t> ReadFileUpTo(HANDLE file, void* buffer, size_t size);
// Writes all of DATA, retrying partial writes; false when a write fails.
bool WriteFileFully(HANDLE file, const void* data, size_t size);
bool SeekFileTo(HANDLE file, int64_t offset);
std::optional<int64_t> FileSizeOf(HANDLE file);

enum class FileLockMode { kShared, kExclusive };
// Locks (or unlocks) the whole file, waiting for the lock.
bool LockWholeFile(HANDLE file, FileLockMode mode);
bool UnlockWholeFile(HANDLE file);

enum class FileLockResult { kLocked, kTimedOut, kFailed };
// As LockWholeFile, but gives up after TIMEOUT_MS. A wait that lasts is
// logged once, naming WHAT is waited for, and so is giving up; a failure
// other than contention leaves GetLastError() set.
FileLockResult LockWholeFileWithin(HANDLE file, FileLockMode mode, DWORD timeout_ms,
                                   const std::string& what);

// An open file that holds a whole-file lock: unlocked (a failure logged as
// "UnlockFileEx") and closed on destruction.
class ScopedLockedFile {
 public:
  ScopedLockedFile() = default;
  // FILE must already hold the lock.
  explicit ScopedLockedFile(win::ScopedHandle file) : file_(std::move(file)) {}
  ScopedLockedFile(ScopedLockedFile&& other) noexcept = default;
  ScopedLockedFile& operator=(ScopedLockedFile&& other) noexcept;
  ScopedLockedFile(const ScopedLockedFile&) = delete;
  ScopedLockedFile& operator=(const ScopedLockedFile&) = delete;
  ~ScopedLockedFile() { Reset(); }

  bool is_valid() const { return file_.is_valid(); }
  HANDLE get() const { return file_.Get(); }
  void Reset();

 private:
  win::ScopedHandle file_;
};

// What a path names, without following a final link.
struct PathInfo {
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME last_write_time = {};

  bool is_directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool is_reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  // Neither a directory nor a link of any kind.
  bool is_regular_file() const { return !is_directory() && !is_reparse_point(); }
};
// nullopt when the path cannot be queried (GetLastError() tells why).
std::optional<PathInfo> QueryPath(const std::wstring& path);

struct DirectoryEntry {
  std::wstring name;
  PathInfo info;
};
// The entries of DIRECTORY except "." and ".."; false when it cannot be read.
bool ListDirectory(const std::wstring& directory, std::vector<DirectoryEntry>* entries);
// Bytes of all files below DIRECTORY, counted recursively; links are not followed.
uint64_t DirectoryContentSize(const std::wstring& directory);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_WIN_H_
