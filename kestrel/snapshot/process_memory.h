// Bounded reading of another process's memory. The abstract accessor knows
// nothing of the operating system; the Windows reader and in-memory fakes
// implement `ReadUpTo`.
#ifndef KESTREL_SNAPSHOT_PROCESS_MEMORY_H_
#define KESTREL_SNAPSHOT_PROCESS_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "kestrel/snapshot/vm_address.h"

namespace kestrel {

class ProcessMemory {
 public:
  virtual ~ProcessMemory() = default;

  // Reads exactly `size` bytes; size 0 succeeds at once. Logs and fails on a
  // short read.
  bool Read(WinVMAddress address, size_t size, void* buffer) const;

  // Reads a NUL-terminated string (without its NUL) in 4096-byte chunks.
  bool ReadCString(WinVMAddress address, std::string* string) const {
    return ReadCStringInternal(address, false, 0, string);
  }
  // As ReadCString, but fails when no NUL lies within `size` bytes.
  bool ReadCStringSizeLimited(WinVMAddress address, WinVMSize size, std::string* string) const {
    return ReadCStringInternal(address, true, size, string);
  }

  // Reads at most `size` bytes; the number read, or a negative value after
  // logging a failure.
  virtual ssize_t ReadUpTo(WinVMAddress address, size_t size, void* buffer) const = 0;

 protected:
  ProcessMemory() = default;

  virtual bool ReadCStringInternal(WinVMAddress address, bool has_size, WinVMSize size,
                                   std::string* string) const;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_PROCESS_MEMORY_H_
