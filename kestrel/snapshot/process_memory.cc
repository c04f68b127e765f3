/*
 * Builds whole reads out of `ReadUpTo`, which may deliver less than asked. Both loops advance by
 * the count each call returned; one ends when the request is filled, the other at the first NUL.
 * In both, a negative count fails without a further message, as the reader has logged it.
 */
#include "kestrel/snapshot/process_memory.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace kestrel {

bool ProcessMemory::Read(WinVMAddress address, size_t size, void* buffer) const {
  char* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t bytes_read = ReadUpTo(address, size, out);
    if (bytes_read < 0) return false;
    if (bytes_read == 0) {
      LOG(ERROR) << "short read";
      return false;
    }
    // Must precede the subtraction below: a count above `size` would wrap the unsigned remainder
    // and keep the loop going.
    if (static_cast<size_t>(bytes_read) > size) {
      LOG(ERROR) << "read more bytes than requested";
      return false;
    }
    address += bytes_read;
    out += bytes_read;
    size -= bytes_read;
  }
  return true;
}

bool ProcessMemory::ReadCStringInternal(WinVMAddress address, bool has_size, WinVMSize size,
                                        std::string* string) const {
  constexpr size_t kChunkSize = 4096;
  string->clear();
  char buffer[kChunkSize];
  for (;;) {
    size_t chunk = kChunkSize;
    if (has_size) {
      // The limit counts the NUL: "abc" needs 4, and with 3 the loop ends here and fails below.
      if (size == 0) break;
      chunk = static_cast<size_t>(std::min<WinVMSize>(chunk, size));
    }
    const ssize_t bytes_read = ReadUpTo(address, chunk, buffer);
    if (bytes_read < 0) return false;
    if (bytes_read == 0) break;
    if (static_cast<size_t>(bytes_read) > chunk) {
      LOG(ERROR) << "read more bytes than requested";
      return false;
    }
    const char* nul = static_cast<const char*>(memchr(buffer, '\0', bytes_read));
    if (nul) {
      string->append(buffer, static_cast<size_t>(nul - buffer));
      return true;
    }
    string->append(buffer, bytes_read);
    address += bytes_read;
    if (has_size) size -= bytes_read;
  }
  LOG(ERROR) << "unterminated string";
  return false;
}

}  // namespace kestrel
