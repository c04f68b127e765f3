/*
 * Wraps Win32 file calls so that callers get whole transfers, whole-file locks and directory facts
 * in simple types. Reads and writes loop over chunks that fit a DWORD, and the lock and unlock
 * functions share one byte range. ScopedLockedFile ties such a lock to the lifetime of its handle.
 * DirectoryContentSize builds on ListDirectory and calls itself for subdirectories.
 */
#include "base/files/file_util_win.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/win/scoped_find_handle.h"

namespace base {
namespace {

PathInfo InfoFromFindData(const WIN32_FIND_DATAW& data) {
  PathInfo info;
  info.attributes = data.dwFileAttributes;
  // The cast comes first because shifting a 32-bit value by 32 is undefined. A high half of 1 and
  // a low half of 5 give 4294967301.
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.last_write_time = data.ftLastWriteTime;
  return info;
}

}  // namespace

std::optional<size_t> ReadFileUpTo(HANDLE file, void* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(size - total, std::numeric_limits<DWORD>::max()));
    DWORD read = 0;
    if (!::ReadFile(file, static_cast<char*>(buffer) + total, chunk, &read, nullptr)) {
      return std::nullopt;
    }
    // A successful read of zero bytes is the end of the file, so the result may be less than size.
    if (read == 0) break;
    total += read;
  }
  return total;
}

bool WriteFileFully(HANDLE file, const void* data, size_t size) {
  size_t total = 0;
  while (total < size) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(size - total, std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(file, static_cast<const char*>(data) + total, chunk, &written, nullptr)) {
      return false;
    }
    // A write that succeeds but moves nothing would loop forever, and it leaves no error code of
    // its own, so one is set.
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    total += written;
  }
  return true;
}

bool SeekFileTo(HANDLE file, int64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return ::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

std::optional<int64_t> FileSizeOf(HANDLE file) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file, &size)) return std::nullopt;
  return size.QuadPart;
}

bool LockWholeFile(HANDLE file, FileLockMode mode) {
  // The zeroed OVERLAPPED supplies the start offset, and the two MAXDWORD values form a 64-bit
  // length, so bytes appended later are covered too. UnlockWholeFile has to name the same range.
  OVERLAPPED overlapped = {};
  const DWORD flags = mode == FileLockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  return ::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &overlapped) != 0;
}

FileLockResult LockWholeFileWithin(HANDLE file, FileLockMode mode, DWORD timeout_ms,
                                   const std::string& what) {
  // Polled: a blocking LockFileEx cannot be given a time-out on a handle
  // opened for synchronous use.
  constexpr DWORD kQuietMs = 1000;
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (mode == FileLockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  const ULONGLONG start = ::GetTickCount64();
  DWORD pause_ms = 1;
  bool announced = false;
  for (;;) {
    OVERLAPPED overlapped = {};
    if (::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &overlapped)) {
      if (announced) LOG(WARNING) << "got the lock on " << what;
      return FileLockResult::kLocked;
    }
    const DWORD error = ::GetLastError();
    // These two codes count as contention. Another error returns at once, before a further call
    // can overwrite it.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return FileLockResult::kFailed;
    const ULONGLONG waited = ::GetTickCount64() - start;
    // The first attempt comes before this test, so a time-out of 0 still tries once. Getting past
    // it also keeps timeout_ms - waited above zero for the sleep below.
    if (waited >= timeout_ms) {
      LOG(ERROR) << "gave up waiting for the lock on " << what << " after " << waited
                 << " ms: another process holds it";
      return FileLockResult::kTimedOut;
    }
    if (!announced && waited >= kQuietMs) {
      LOG(WARNING) << "waiting up to " << timeout_ms << " ms for the lock on " << what
                   << ", which another process holds";
      announced = true;
    }
    ::Sleep(std::min<DWORD>(pause_ms, static_cast<DWORD>(timeout_ms - waited)));
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

bool UnlockWholeFile(HANDLE file) {
  OVERLAPPED overlapped = {};
  return ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &overlapped) != 0;
}

ScopedLockedFile& ScopedLockedFile::operator=(ScopedLockedFile&& other) noexcept {
  // Reset gives up the lock already held before the other is taken over; without the self check it
  // would close the very file being kept.
  if (this != &other) {
    Reset();
    file_ = std::move(other.file_);
  }
  return *this;
}

void ScopedLockedFile::Reset() {
  if (!file_.is_valid()) return;
  if (!UnlockWholeFile(file_.Get())) PLOG(ERROR) << "UnlockFileEx";
  file_.Close();
}

std::optional<PathInfo> QueryPath(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  PathInfo info;
  info.attributes = data.dwFileAttributes;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.last_write_time = data.ftLastWriteTime;
  return info;
}

bool ListDirectory(const std::wstring& directory, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  WIN32_FIND_DATAW data;
  const win::ScopedFindHandle find(::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic,
                                                      &data, FindExSearchNameMatch, nullptr,
                                                      FIND_FIRST_EX_LARGE_FETCH));
  if (!find.is_valid()) return false;
  do {
    const std::wstring_view name = data.cFileName;
    // In a do-while loop, continue still evaluates the condition, so FindNextFileW moves past
    // these names.
    if (name == L"." || name == L"..") continue;
    entries->push_back({std::wstring(name), InfoFromFindData(data)});
  } while (::FindNextFileW(find.Get(), &data));
  // The loop ends on a false return whatever the cause, and this code alone marks a complete
  // listing. After another error, entries keeps what was read so far.
  return ::GetLastError() == ERROR_NO_MORE_FILES;
}

uint64_t DirectoryContentSize(const std::wstring& directory) {
  std::vector<DirectoryEntry> entries;
  if (!ListDirectory(directory, &entries)) return 0;
  uint64_t total = 0;
  for (const DirectoryEntry& entry : entries) {
    // Skipping links keeps the recursion from going round in circles. A subdirectory that cannot
    // be listed adds 0.
    if (entry.info.is_reparse_point()) continue;
    total += entry.info.is_directory() ? DirectoryContentSize(directory + L"\\" + entry.name)
                                       : entry.info.size;
  }
  return total;
}

}  // namespace base
