/*
 * Implements the seek, read and write primitives with Win32 calls on the handle each object owns.
 * Open must succeed before the other calls are of use. No position is kept here: the system's file
 * pointer holds it, so a Read, Write or Seek sets where the next one starts. Failures are logged
 * at this level with the system error, which is why ReadExactly returns without a log of its own
 * when Read fails.
 */
#include "kestrel/util/file/file_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/files/file_util_win.h"
#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {

FileOffset SeekHandle(HANDLE file, FileOffset offset, int whence) {
  DWORD method;
  switch (whence) {
    case SEEK_SET:
      method = FILE_BEGIN;
      break;
    case SEEK_CUR:
      method = FILE_CURRENT;
      break;
    case SEEK_END:
      method = FILE_END;
      break;
    default:
      // Returning here keeps method from reaching the system call unset.
      LOG(ERROR) << "Seek: invalid whence " << whence;
      return -1;
  }
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(file, distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

bool FileReader::Open(const std::filesystem::path& path) {
  file_.Set(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.is_valid()) {
    PLOG(ERROR) << "CreateFile " << base::WideToUTF8(path.native());
    return false;
  }
  return true;
}

FileOperationResult FileReader::Read(void* data, size_t size) {
  // ReadFile counts in a 32-bit DWORD, so a larger size is cut to 4294967295 bytes and comes back
  // as a partial read, which ReadExactly continues.
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
  DWORD read = 0;
  if (!::ReadFile(file_.Get(), data, chunk, &read, nullptr)) {
    PLOG(ERROR) << "ReadFile";
    return -1;
  }
  return read;
}

FileOffset FileReader::Seek(FileOffset offset, int whence) {
  return SeekHandle(file_.Get(), offset, whence);
}

bool FileWriter::Open(const std::filesystem::path& path, FileWriteMode mode) {
  // The default keeps existing contents and starts at offset 0, so writes overwrite from the front
  // unless the caller seeks first.
  DWORD disposition = OPEN_ALWAYS;
  if (mode == FileWriteMode::kTruncateOrCreate) disposition = CREATE_ALWAYS;
  if (mode == FileWriteMode::kCreateOrFail) disposition = CREATE_NEW;
  file_.Set(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.is_valid()) {
    PLOG(ERROR) << "CreateFile " << base::WideToUTF8(path.native());
    return false;
  }
  return true;
}

bool FileWriter::Write(const void* data, size_t size) {
  if (!base::WriteFileFully(file_.Get(), data, size)) {
    PLOG(ERROR) << "WriteFile";
    return false;
  }
  return true;
}

FileOffset FileWriter::Seek(FileOffset offset, int whence) {
  return SeekHandle(file_.Get(), offset, whence);
}

}  // namespace kestrel
