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
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
  DWORD read = 0;
  if (!::ReadFile(file_.get(), data, chunk, &read, nullptr)) {
    PLOG(ERROR) << "ReadFile";
    return -1;
  }
  return read;
}

FileOffset FileReader::Seek(FileOffset offset, int whence) {
  return SeekHandle(file_.get(), offset, whence);
}

bool FileWriter::Open(const std::filesystem::path& path, FileWriteMode mode) {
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
  if (!base::WriteFileFully(file_.get(), data, size)) {
    PLOG(ERROR) << "WriteFile";
    return false;
  }
  return true;
}

FileOffset FileWriter::Seek(FileOffset offset, int whence) {
  return SeekHandle(file_.get(), offset, whence);
}

namespace {

// Moves *POSITION within a byte string of SIZE bytes; positions past the end
// are allowed (a writer fills the gap with zeros).
FileOffset SeekInMemory(size_t* position, size_t size, FileOffset offset, int whence) {
  FileOffset base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<FileOffset>(*position);
      break;
    case SEEK_END:
      base = static_cast<FileOffset>(size);
      break;
    default:
      return -1;
  }
  if ((offset > 0 && base > std::numeric_limits<FileOffset>::max() - offset) || base + offset < 0) {
    return -1;
  }
  *position = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace

FileOperationResult StringFileReader::Read(void* data, size_t size) {
  const size_t count = offset_ < data_.size() ? std::min(size, data_.size() - offset_) : 0;
  if (count == 0) return 0;
  std::memcpy(data, data_.data() + offset_, count);
  offset_ += count;
  return static_cast<FileOperationResult>(count);
}

FileOffset StringFileReader::Seek(FileOffset offset, int whence) {
  return SeekInMemory(&offset_, data_.size(), offset, whence);
}

bool StringFileWriter::Write(const void* data, size_t size) {
  if (size > std::numeric_limits<size_t>::max() - offset_) return false;
  if (offset_ + size > string_.size()) string_.resize(offset_ + size);
  if (size > 0) memcpy(&string_[offset_], data, size);
  offset_ += size;
  return true;
}

FileOffset StringFileWriter::Seek(FileOffset offset, int whence) {
  return SeekInMemory(&offset_, string_.size(), offset, whence);
}

}  // namespace kestrel
