/*
 * Builds the convenience calls of the file interfaces on the virtual primitives Seek, Read and
 * Write, so that an implementation over a handle or over memory gets them without code of its own.
 */
#include "kestrel/util/file/file_io.h"

#include <cstdio>

#include "base/logging.h"

namespace kestrel {

FileOffset FileSeekerInterface::SeekGet() { return Seek(0, SEEK_CUR); }

bool FileSeekerInterface::SeekSet(FileOffset offset) {
  const FileOffset position = Seek(offset, SEEK_SET);
  if (position != offset) {
    LOG(ERROR) << "SeekSet(): expected " << offset << ", observed " << position;
    return false;
  }
  return true;
}

bool FileReaderInterface::ReadExactly(void* data, size_t size) {
  size_t total = 0;
  while (total < size) {
    const FileOperationResult read = Read(static_cast<char*>(data) + total, size - total);
    if (read < 0) return false;  // Logged by Read.
    // End of file leaves total short of size, so the check below reports it. With size 0 the loop
    // never calls Read.
    if (read == 0) break;
    total += static_cast<size_t>(read);
  }
  if (total != size) {
    LOG(ERROR) << "ReadExactly: expected " << size << ", observed " << total;
    return false;
  }
  return true;
}

bool FileWriterInterface::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  if (iovecs->empty()) {
    LOG(ERROR) << "WriteIoVec(): no iovecs";
    return false;
  }
  // Pieces written before a failure stay written; nothing is rolled back.
  for (const WritableIoVec& iov : *iovecs) {
    if (!Write(iov.iov_base, iov.iov_len)) return false;
  }
  return true;
}

}  // namespace kestrel
