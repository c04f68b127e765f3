/*
 * Keeps a base and size in the fields of the target's width and answers containment questions
 * without wrapping. SetRange records whether the values fit, IsValid adds an overflow test, and
 * both containment checks ask IsValid first.
 */
#include "kestrel/snapshot/checked_address_range.h"

#include <limits>

namespace kestrel {

void CheckedAddressRange::SetRange(bool is_64_bit, WinVMAddress base, WinVMSize size) {
  is_64_bit_ = is_64_bit;
  range_ok_ = true;
  if (is_64_bit) {
    base_64_ = base;
    size_64_ = size;
    base_32_ = size_32_ = 0;
    return;
  }
  base_64_ = size_64_ = 0;
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (base > kMax32 || size > kMax32) {
    range_ok_ = false;
    base_32_ = size_32_ = 0;
    return;
  }
  base_32_ = static_cast<uint32_t>(base);
  size_32_ = static_cast<uint32_t>(size);
}

bool CheckedAddressRange::IsValid() const {
  if (!range_ok_) return false;
  if (is_64_bit_) return base_64_ <= std::numeric_limits<uint64_t>::max() - size_64_;
  // Base 0xFFFFF000 with size 0xFFF passes; size 0x1000 fails, because the end 0x100000000 does
  // not fit in 32 bits.
  return base_32_ <= std::numeric_limits<uint32_t>::max() - size_32_;
}

bool CheckedAddressRange::ContainsValue(WinVMAddress value) const {
  if (!IsValid()) return false;
  // The first test keeps the subtraction from wrapping, and no end address is needed.
  return value >= Base() && value - Base() < Size();
}

bool CheckedAddressRange::ContainsRange(const CheckedAddressRange& other) const {
  if (!IsValid() || !other.IsValid() || other.is_64_bit_ != is_64_bit_) return false;
  return other.Base() >= Base() && other.End() <= End();
}

}  // namespace kestrel
