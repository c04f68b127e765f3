/*
 * Guards reads from a minidump by file size and by a byte budget. Initialize must succeed first,
 * as it sets both limits. ReadVector checks the range, charges the budget and then allocates,
 * before ReadAt seeks and reads.
 */
#include "kestrel/snapshot/minidump/minidump_file_reader.h"

#include <cstdio>

#include "base/logging.h"

namespace kestrel {

namespace {
// A valid file lists each stack twice (thread and memory list) and everything
// else once; four times the file leaves room and still bounds allocation.
constexpr uint64_t kBudgetFactor = 4;
// Gives small files headroom: a 1000-byte file gets 4000 + 65536 = 69536 bytes.
constexpr uint64_t kBudgetSlack = 64 * 1024;
}  // namespace

bool MinidumpFileReader::Initialize(FileReaderInterface* file_reader) {
  file_reader_ = file_reader;
  FileOffset end = file_reader->Seek(0, SEEK_END);
  if (end < 0) {
    LOG(ERROR) << "cannot determine the minidump's size";
    return false;
  }
  file_size_ = static_cast<uint64_t>(end);
  budget_ = file_size_ * kBudgetFactor + kBudgetSlack;
  return file_reader->SeekSet(0);
}

bool MinidumpFileReader::CheckRange(uint64_t rva, uint64_t size) const {
  // Subtracting avoids a wrapping rva + size. In a 100-byte file, offset 90 with size 20 fails, as
  // 20 > 10.
  if (rva > file_size_ || size > file_size_ - rva) {
    LOG(ERROR) << "range at " << rva << ", size " << size << " outside the file of " << file_size_
               << " bytes";
    return false;
  }
  return true;
}

bool MinidumpFileReader::ReadAt(uint64_t rva, size_t size, void* data) {
  if (!CheckRange(rva, size)) return false;
  // An empty read succeeds even at the file's end, without touching `data`.
  if (size == 0) return true;
  return file_reader_->SeekSet(static_cast<FileOffset>(rva)) &&
         file_reader_->ReadExactly(data, size);
}

bool MinidumpFileReader::ReadVector(uint64_t rva, uint64_t size, std::vector<uint8_t>* data) {
  if (!CheckRange(rva, size)) return false;
  if (size > budget_) {
    LOG(ERROR) << "minidump refers to more data than it can hold";
    return false;
  }
  // Not refunded if the read fails.
  budget_ -= size;
  data->resize(static_cast<size_t>(size));
  return ReadAt(rva, static_cast<size_t>(size), data->data());
}

}  // namespace kestrel
