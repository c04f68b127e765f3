/*
 * Implements the two report writers, one over a Win32 file handle and one over a string in memory.
 * Both keep a current position that Write advances and Seek moves, so a caller can go back and
 * overwrite earlier bytes. Failures come back as false or -1.
 */
#include "kestrel/minidump/file_writer.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/logging.h"

namespace kestrel {

bool FileWriterInterface::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  if (iovecs->empty()) {
    LOG(ERROR) << "WriteIoVec(): no iovecs";
    return false;
  }
  // Pieces written before a failure stay in the output; nothing is rolled back.
  for (const WritableIoVec& iov : *iovecs) {
    if (!Write(iov.iov_base, iov.iov_len)) return false;
  }
  return true;
}

bool FileWriter::Open(const std::filesystem::path& path) {
  // Others may open the file for reading while it is being written, but not for writing.
  file_.Set(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.is_valid()) {
    PLOG(ERROR) << "CreateFile " << path.string();
    return false;
  }
  return true;
}

bool FileWriter::Write(const void* data, size_t size) {
  const char* in = static_cast<const char*>(data);
  // WriteFile takes 32-bit sizes; larger writes go in pieces.
  while (size > 0) {
    // A piece is at most 1 GiB, which fits a DWORD: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file_.get(), in, want, &wrote, nullptr)) {
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    if (wrote != want) {
      LOG(ERROR) << "WriteFile: expected " << want << ", observed " << wrote;
      return false;
    }
    in += wrote;
    size -= wrote;
  }
  return true;
}

FileOffset FileWriter::Seek(FileOffset offset, int whence) {
  // With other values refused here, the last branch below can only mean SEEK_END.
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file_.get(), distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

bool StringFileWriter::Write(const void* data, size_t size) {
  if (size > std::numeric_limits<size_t>::max() - offset_) return false;
  // With 4 bytes held and the position at 10, writing 2 bytes resizes to 12 and leaves bytes 4 to
  // 9 zero.
  if (offset_ + size > string_.size()) string_.resize(offset_ + size);
  if (size > 0) memcpy(&string_[offset_], data, size);
  offset_ += size;
  return true;
}

FileOffset StringFileWriter::Seek(FileOffset offset, int whence) {
  FileOffset base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<FileOffset>(offset_);
      break;
    case SEEK_END:
      base = static_cast<FileOffset>(string_.size());
      break;
    default:
      return -1;
  }
  // The range is tested before adding, since signed overflow is undefined. Moving past the end is
  // allowed and does not grow the string.
  if ((offset > 0 && base > std::numeric_limits<FileOffset>::max() - offset) || base + offset < 0) {
    return -1;
  }
  offset_ = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace kestrel
