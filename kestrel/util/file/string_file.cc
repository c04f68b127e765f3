/*
 * Keeps a file in memory as a string plus an offset, with one seek routine for both classes.
 * Seeking never changes the string: past the end, a read reports end of file and a write grows the
 * string.
 */
#include "kestrel/util/file/string_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kestrel {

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
  // The overflow test must come before the sum is formed. With 10 bytes, SEEK_END and -3 give 7,
  // while -11 would land before the start and fails.
  if ((offset > 0 && base > std::numeric_limits<FileOffset>::max() - offset) || base + offset < 0) {
    return -1;
  }
  *position = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace

FileOperationResult StringFileReader::Read(void* data, size_t size) {
  // The comparison guards the subtraction, which would wrap to a huge count after a seek past the
  // end.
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
  // Writing 2 bytes at offset 5 of a 3-byte string resizes it to 7, which zero-fills bytes 3 and
  // 4.
  if (offset_ + size > string_.size()) string_.resize(offset_ + size);
  if (size > 0) memcpy(&string_[offset_], data, size);
  offset_ += size;
  return true;
}

FileOffset StringFileWriter::Seek(FileOffset offset, int whence) {
  return SeekInMemory(&offset_, string_.size(), offset, whence);
}

}  // namespace kestrel
