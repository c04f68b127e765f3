#include "kestrel/minidump/file_writer.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/logging.h"

namespace kestrel {

bool StringFileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  if (iovecs->empty()) {
    LOG(ERROR) << "WriteIoVec(): no iovecs";
    return false;
  }
  for (const WritableIoVec& iov : *iovecs) {
    if (!Write(iov.iov_base, iov.iov_len)) return false;
  }
  return true;
}

bool StringFileWriter::Write(const void* data, size_t size) {
  if (size > std::numeric_limits<size_t>::max() - offset_) return false;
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
  if ((offset > 0 && base > std::numeric_limits<FileOffset>::max() - offset) || base + offset < 0) {
    return -1;
  }
  offset_ = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace kestrel
