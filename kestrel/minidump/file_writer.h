// Writing report files: minidumps go out through the report database's file
// writer interface; this adds a writer over a byte string held in memory.
#ifndef KESTREL_MINIDUMP_FILE_WRITER_H_
#define KESTREL_MINIDUMP_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/util/file/file_reader.h"

namespace kestrel {

// Writes into a byte string held in memory; writing past the end extends it
// with zeros first.
class StringFileWriter : public FileWriterInterface {
 public:
  StringFileWriter() = default;
  StringFileWriter(const StringFileWriter&) = delete;
  StringFileWriter& operator=(const StringFileWriter&) = delete;
  virtual ~StringFileWriter() = default;

  const std::string& string() const { return string_; }
  void Reset() {
    string_.clear();
    offset_ = 0;
  }

  bool Write(const void* data, size_t size) override;
  // Writes the pieces in order and stops at the first failure; an empty list fails.
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  std::string string_;
  size_t offset_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_FILE_WRITER_H_
