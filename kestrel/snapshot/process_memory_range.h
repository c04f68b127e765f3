// A window onto a ProcessMemory: reads outside it fail without touching the target.
#ifndef KESTREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_
#define KESTREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_

#include <cstddef>
#include <string>

#include "kestrel/snapshot/checked_address_range.h"
#include "kestrel/snapshot/process_memory.h"

namespace kestrel {

class ProcessMemoryRange {
 public:
  ProcessMemoryRange() = default;
  ProcessMemoryRange(const ProcessMemoryRange&) = delete;
  ProcessMemoryRange& operator=(const ProcessMemoryRange&) = delete;

  // The whole address space of the bitness, less its very last byte.
  bool Initialize(const ProcessMemory* memory, bool is_64_bit);
  // The same memory and window as `other`.
  bool Initialize(const ProcessMemoryRange& other);

  // Narrows the window; the new one must lie inside the current one.
  bool RestrictRange(WinVMAddress base, WinVMSize size);

  bool Read(WinVMAddress address, size_t size, void* buffer) const;
  bool ReadCStringSizeLimited(WinVMAddress address, WinVMSize size, std::string* string) const;

  bool Is64Bit() const { return range_.Is64Bit(); }
  WinVMAddress Base() const { return range_.Base(); }
  WinVMSize Size() const { return range_.Size(); }
  const ProcessMemory* memory() const { return memory_; }

 private:
  const ProcessMemory* memory_ = nullptr;
  CheckedAddressRange range_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_
