#include "kestrel/util/file/file_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/logging.h"

namespace kestrel {

bool FileReaderInterface::ReadExactly(void* data, size_t size) {
  char* out = static_cast<char*>(data);
  size_t count = 0;
  while (count < size) {
    FileOperationResult result = Read(out + count, size - count);
    if (result < 0) return false;
    if (result == 0) break;
    count += static_cast<size_t>(result);
  }
  if (count != size) {
    LOG(ERROR) << "ReadExactly: expected " << size << ", observed " << count;
    return false;
  }
  return true;
}

bool FileReaderInterface::SeekSet(FileOffset offset) {
  FileOffset position = Seek(offset, SEEK_SET);
  if (position != offset) {
    LOG(ERROR) << "SeekSet(): expected " << offset << ", observed " << position;
    return false;
  }
  return true;
}

bool FileReader::Open(const std::filesystem::path& path) {
  file_.Set(CreateFileW(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.is_valid()) {
    PLOG(ERROR) << "CreateFile " << path.string();
    return false;
  }
  return true;
}

FileOperationResult FileReader::Read(void* data, size_t size) {
  char* out = static_cast<char*>(data);
  size_t count = 0;
  // ReadFile takes 32-bit sizes; larger requests are served in pieces.
  while (count < size) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - count, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file_.get(), out + count, want, &got, nullptr)) {
      PLOG(ERROR) << "ReadFile";
      return -1;
    }
    if (got == 0) break;
    count += got;
    if (got < want) break;
  }
  return static_cast<FileOperationResult>(count);
}

FileOffset FileReader::Seek(FileOffset offset, int whence) {
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file_.get(), distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

FileOperationResult StringFileReader::Read(void* data, size_t size) {
  size_t count = offset_ < data_.size() ? std::min(size, data_.size() - offset_) : 0;
  if (count == 0) return 0;
  if (count > static_cast<size_t>(std::numeric_limits<FileOperationResult>::max())) return -1;
  memcpy(data, data_.data() + offset_, count);
  offset_ += count;
  return static_cast<FileOperationResult>(count);
}

FileOffset StringFileReader::Seek(FileOffset offset, int whence) {
  FileOffset base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<FileOffset>(offset_);
      break;
    case SEEK_END:
      base = static_cast<FileOffset>(data_.size());
      break;
    default:
      return -1;
  }
  if ((offset > 0 && base > std::numeric_limits<FileOffset>::max() - offset) || base + offset < 0) {
    return -1;
  }
  offset_ = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace kestrel
