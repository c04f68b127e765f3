// The file access through which reports are written and read back.
#ifndef KESTREL_UTIL_FILE_FILE_IO_H_
#define KESTREL_UTIL_FILE_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

using FileOffset = int64_t;
// A byte count, or -1 for an error.
using FileOperationResult = int64_t;

struct WritableIoVec {
  const void* iov_base;
  size_t iov_len;
};

class FileSeekerInterface {
 public:
  // WHENCE is SEEK_SET, SEEK_CUR or SEEK_END; the new offset or -1.
  virtual FileOffset Seek(FileOffset offset, int whence) = 0;

  // The current offset, or -1.
  FileOffset SeekGet();
  // Seeks to an absolute OFFSET; a different resulting position is an error.
  bool SeekSet(FileOffset offset);

 protected:
  ~FileSeekerInterface() = default;
};

class FileReaderInterface : public virtual FileSeekerInterface {
 public:
  // Up to SIZE bytes; 0 at the end of the file, -1 on error.
  virtual FileOperationResult Read(void* data, size_t size) = 0;

  // Reads exactly SIZE bytes, retrying partial reads.
  bool ReadExactly(void* data, size_t size);

 protected:
  ~FileReaderInterface() = default;
};

class FileWriterInterface : public virtual FileSeekerInterface {
 public:
  virtual bool Write(const void* data, size_t size) = 0;
  // Writes the pieces in order and stops at the first failure; an empty list
  // fails.
  virtual bool WriteIoVec(std::vector<WritableIoVec>* iovecs);

 protected:
  ~FileWriterInterface() = default;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_FILE_FILE_IO_H_
