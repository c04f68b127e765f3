// Bounded reads from a minidump file: every offset and size taken from the
// file is checked against the file's size before use, and the bytes the reader
// keeps are capped by a budget in proportion to that size, so a malformed file
// can neither crash the reader nor make it allocate without bound.
#ifndef KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_READER_H_
#define KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrel/util/file/file_io.h"

namespace kestrel {

class MinidumpFileReader {
 public:
  // `file_reader` is borrowed; its size is taken now.
  bool Initialize(FileReaderInterface* file_reader);

  uint64_t file_size() const { return file_size_; }
  // False (logged) unless [rva, rva + size) lies inside the file.
  bool CheckRange(uint64_t rva, uint64_t size) const;
  bool ReadAt(uint64_t rva, size_t size, void* data);
  // As ReadAt into a fresh vector; the bytes count against the budget.
  bool ReadVector(uint64_t rva, uint64_t size, std::vector<uint8_t>* data);

 private:
  FileReaderInterface* file_reader_ = nullptr;
  uint64_t file_size_ = 0;
  uint64_t budget_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_READER_H_
