/*
 * Checks each request against a window before passing it to the underlying memory. `Initialize`
 * sets memory and window, and `RestrictRange` may then shrink the window; before `Initialize`, the
 * null `memory_` makes both reads fail. A request is measured in the window's bitness, so it must
 * fit that width as well as lie inside.
 */
#include "kestrel/snapshot/process_memory_range.h"

#include <limits>

#include "base/logging.h"

namespace kestrel {

bool ProcessMemoryRange::Initialize(const ProcessMemory* memory, bool is_64_bit) {
  memory_ = memory;
  // The size stops at the width's largest value because the full count, 0x100000000 for 32 bits,
  // would not fit.
  range_.SetRange(
      is_64_bit, 0,
      is_64_bit ? std::numeric_limits<uint64_t>::max() : std::numeric_limits<uint32_t>::max());
  if (!range_.IsValid()) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  return true;
}

bool ProcessMemoryRange::Initialize(const ProcessMemoryRange& other) {
  memory_ = other.memory_;
  range_ = other.range_;
  if (!range_.IsValid()) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  return true;
}

bool ProcessMemoryRange::RestrictRange(WinVMAddress base, WinVMSize size) {
  const CheckedAddressRange new_range(range_.Is64Bit(), base, size);
  if (!new_range.IsValid() || !range_.ContainsRange(new_range)) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  // Assigned only after both checks, so a refused call leaves the old window in place.
  range_ = new_range;
  return true;
}

bool ProcessMemoryRange::Read(WinVMAddress address, size_t size, void* buffer) const {
  const CheckedAddressRange read_range(range_.Is64Bit(), address, size);
  if (!memory_ || !read_range.IsValid() || !range_.ContainsRange(read_range)) {
    LOG(ERROR) << "read out of range";
    return false;
  }
  return memory_->Read(address, size, buffer);
}

bool ProcessMemoryRange::ReadCStringSizeLimited(WinVMAddress address, WinVMSize size,
                                                std::string* string) const {
  // The whole limit must lie inside, even if the NUL would come sooner.
  const CheckedAddressRange read_range(range_.Is64Bit(), address, size);
  if (!memory_ || !read_range.IsValid() || !range_.ContainsRange(read_range)) {
    LOG(ERROR) << "read out of range";
    return false;
  }
  return memory_->ReadCStringSizeLimited(address, size, string);
}

}  // namespace kestrel
