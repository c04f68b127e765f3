// A reader and a writer over one owned Windows file handle.
#ifndef KESTREL_UTIL_FILE_FILE_READER_H_
#define KESTREL_UTIL_FILE_FILE_READER_H_

#include <filesystem>
#include <string>
#include <utility>

#include "base/win/scoped_handle.h"
#include "kestrel/util/file/file_io.h"
#include "kestrel/util/file/string_file.h"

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
  HANDLE handle() const { return file_.Get(); }

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  base::win::ScopedHandle file_;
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
  HANDLE handle() const { return file_.Get(); }

  bool Write(const void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  base::win::ScopedHandle file_;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_FILE_FILE_READER_H_
