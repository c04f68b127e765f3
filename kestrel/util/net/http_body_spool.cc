/*
 * Drains a source into memory or a temporary file, then serves the bytes back as a stream. Spool
 * must succeed before size() and the reads are meaningful. Whether the file handle is valid
 * decides where the bytes are: a body moves from memory to the file at most once per spool, and
 * wholly, so reads never have to join the two.
 */
#include "kestrel/util/net/http_body_spool.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/logging.h"

namespace kestrel {

bool SpooledHTTPBody::OpenTemporaryFile() {
  wchar_t directory[MAX_PATH + 1];
  DWORD length = GetTempPathW(static_cast<DWORD>(std::size(directory)), directory);
  // A length above MAX_PATH is the size the buffer would have needed, not a path written to it.
  if (length == 0 || length > MAX_PATH) {
    PLOG(ERROR) << "GetTempPath";
    return false;
  }
  wchar_t name[MAX_PATH + 1];
  // Creates the file under a fresh name.
  if (!GetTempFileNameW(directory, L"kup", 0, name)) {
    PLOG(ERROR) << "GetTempFileName";
    return false;
  }
  // Opened without sharing, and the system deletes the file when this handle closes.
  file_.Set(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file_.is_valid()) {
    PLOG(ERROR) << "CreateFile";
    // Without a handle nothing would delete the file that GetTempFileName created.
    DeleteFileW(name);
    return false;
  }
  return true;
}

bool SpooledHTTPBody::WriteToFile(const uint8_t* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB.
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    // A write of zero bytes counts as a failure, since the loop would make no progress.
    if (!WriteFile(file_.Get(), data, want, &written, nullptr) || written == 0) {
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool SpooledHTTPBody::Spool(HTTPBodyStream* source) {
  memory_.clear();
  file_.Close();
  size_ = 0;
  read_position_ = 0;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    FileOperationResult result = source->GetBytesBuffer(buffer.data(), buffer.size());
    if (result < 0) return false;
    if (result == 0) break;
    size_t count = static_cast<size_t>(result);
    size_ += count;
    // Filling the limit exactly still stays in memory. With a limit of 4096, a first read of 65536
    // bytes goes straight to the file.
    if (!file_.is_valid() && memory_.size() + count <= memory_limit_) {
      memory_.append(reinterpret_cast<const char*>(buffer.data()), count);
      continue;
    }
    if (!file_.is_valid()) {
      // The bytes held so far go first, to keep the body in order.
      if (!OpenTemporaryFile() ||
          !WriteToFile(reinterpret_cast<const uint8_t*>(memory_.data()), memory_.size())) {
        return false;
      }
      memory_.clear();
      // clear() alone may keep the capacity allocated.
      memory_.shrink_to_fit();
    }
    if (!WriteToFile(buffer.data(), count)) return false;
  }
  if (file_.is_valid()) {
    // Writing left the file pointer at the end; the reads start from the beginning.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file_.Get(), zero, nullptr, FILE_BEGIN)) {
      PLOG(ERROR) << "SetFilePointerEx";
      return false;
    }
  }
  return true;
}

FileOperationResult SpooledHTTPBody::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  if (read_position_ >= size_ || max_len == 0) return 0;
  size_t count = static_cast<size_t>(std::min<uint64_t>(max_len, size_ - read_position_));
  if (!file_.is_valid()) {
    memcpy(buffer, memory_.data() + read_position_, count);
  } else {
    DWORD want = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file_.Get(), buffer, want, &got, nullptr)) {
      PLOG(ERROR) << "ReadFile";
      return -1;
    }
    // `size_` promises more bytes here, so an early end is an error and not the end of the body.
    if (got == 0) {
      LOG(ERROR) << "spooled body ended early at " << read_position_ << " of " << size_;
      return -1;
    }
    count = got;
  }
  read_position_ += count;
  return static_cast<FileOperationResult>(count);
}

}  // namespace kestrel
