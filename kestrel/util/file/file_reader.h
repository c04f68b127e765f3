// A reader and a writer over one owned Windows file handle.
#ifndef KESTREL_UTIL_FILE_FILE_READER_H_
#define KESTREL_UTIL_FILE_FILE_READER_H_

#include <filesystem>
#include <string>
#include <utility>

#include "base/win/scoped_handle.h"
#include "kestrel/util/file/file_io.h"

namespace kestrel {

// Seeking over a borrowed handle, shared by the reader and the writer.
FileOffset SeekHandle(HANDLE file, FileOffset offset, int whence);

class FileReader final : public FileReaderInterface {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() = default;

  // Opens an existing file for reading, sharing reading and writing; a failure
  // is logged as "CreateFile " + path with the system error.
  bool Open(const std::filesystem::path& path);
  void Close() { file_.Close(); }
  HANDLE handle() const { return file_.get(); }

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  base::win::ScopedHandle file_;
};

// Reads a byte string held in memory.
class StringFileReader final : public FileReaderInterface {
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

enum class FileWriteMode {
  kReuseOrCreate,
  kTruncateOrCreate,
  // Fails if the file exists.
  kCreateOrFail,
};

class FileWriter final : public FileWriterInterface {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() = default;

  // Opens for writing, sharing reading and writing; a failure is logged as
  // "CreateFile " + path with the system error.
  bool Open(const std::filesystem::path& path, FileWriteMode mode);
  void Close() { file_.Close(); }
  HANDLE handle() const { return file_.get(); }

  bool Write(const void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  base::win::ScopedHandle file_;
};

// Writes into a byte string held in memory; writing past the end extends it
// with zeros first.
class StringFileWriter final : public FileWriterInterface {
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

#endif  // KESTREL_UTIL_FILE_FILE_READER_H_
