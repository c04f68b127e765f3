// Writing report files: the interface through which a minidump is written,
// a writer over an owned file handle and one over a byte string.
#ifndef KESTREL_MINIDUMP_FILE_WRITER_H_
#define KESTREL_MINIDUMP_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace kestrel {

using FileOffset = int64_t;

struct WritableIoVec {
  const void* iov_base;
  size_t iov_len;
};

class FileWriterInterface {
 public:
  virtual ~FileWriterInterface() = default;

  virtual bool Write(const void* data, size_t size) = 0;
  // Writes the pieces in order and stops at the first failure; an empty list fails.
  virtual bool WriteIoVec(std::vector<WritableIoVec>* iovecs);
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1.
  virtual FileOffset Seek(FileOffset offset, int whence) = 0;
};

// Writes a file handle it owns.
class FileWriter : public FileWriterInterface {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates the file, or truncates an existing one.
  bool Open(const std::filesystem::path& path);
  void Close() { file_.Close(); }

  bool Write(const void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  base::win::ScopedHandle file_;
};

// Writes into a byte string held in memory; writing past the end extends it
// with zeros first.
class StringFileWriter : public FileWriterInterface {
 public:
  StringFileWriter() = default;
  StringFileWriter(const StringFileWriter&) = delete;
  StringFileWriter& operator=(const StringFileWriter&) = delete;

  const std::string& string() const { return string_; }
  void Reset() {
    string_.clear();
    offset_ = 0;
  }

  bool Write(const void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  std::string string_;
  size_t offset_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_FILE_WRITER_H_
