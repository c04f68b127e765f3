// Reading report files: the interface through which a report's minidump and
// attachments are handed out, and the readers behind it.
#ifndef KESTREL_UTIL_FILE_FILE_READER_H_
#define KESTREL_UTIL_FILE_FILE_READER_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/win/scoped_handle.h"

namespace kestrel {

// A byte count, or -1 on error.
using FileOperationResult = int64_t;
using FileOffset = int64_t;

class FileReaderInterface {
 public:
  virtual ~FileReaderInterface() = default;

  // Reads up to `size` bytes; returns how many, 0 at the end, -1 on error.
  virtual FileOperationResult Read(void* data, size_t size) = 0;
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position, or
  // -1 on error.
  virtual FileOffset Seek(FileOffset offset, int whence) = 0;

  // Reads exactly `size` bytes, retrying partial reads; a short read fails.
  bool ReadExactly(void* data, size_t size);
  // Seeks to an absolute position; landing anywhere else fails.
  bool SeekSet(FileOffset offset);
};

// Reads an open file handle it owns.
class FileReader : public FileReaderInterface {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens an existing file for reading, sharing read, write and delete.
  bool Open(const std::filesystem::path& path);
  void Close() { file_.Close(); }

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  base::win::ScopedHandle file_;
};

// Reads a byte string held in memory.
class StringFileReader : public FileReaderInterface {
 public:
  explicit StringFileReader(std::string data = {}) : data_(std::move(data)) {}

  void SetString(std::string data) {
    data_ = std::move(data);
    offset_ = 0;
  }

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_FILE_FILE_READER_H_
