// A reader and a writer over a byte string in memory. No OS calls.
#ifndef KESTREL_UTIL_FILE_STRING_FILE_H_
#define KESTREL_UTIL_FILE_STRING_FILE_H_

#include <string>
#include <utility>

#include "kestrel/util/file/file_io.h"

namespace kestrel {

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

#endif  // KESTREL_UTIL_FILE_STRING_FILE_H_
