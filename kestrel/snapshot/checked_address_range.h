// A (base, size) range in a target's address space, computed in the target's
// width: a 32-bit range cannot reach past 0xFFFFFFFF.
#ifndef KESTREL_SNAPSHOT_CHECKED_ADDRESS_RANGE_H_
#define KESTREL_SNAPSHOT_CHECKED_ADDRESS_RANGE_H_

#include <cstdint>

#include "kestrel/snapshot/vm_address.h"

namespace kestrel {

class CheckedAddressRange {
 public:
  CheckedAddressRange() = default;
  CheckedAddressRange(bool is_64_bit, WinVMAddress base, WinVMSize size) {
    SetRange(is_64_bit, base, size);
  }

  // A 32-bit range whose base or size does not fit in 32 bits is marked bad.
  void SetRange(bool is_64_bit, WinVMAddress base, WinVMSize size);

  WinVMAddress Base() const { return is_64_bit_ ? base_64_ : base_32_; }
  WinVMSize Size() const { return is_64_bit_ ? size_64_ : size_32_; }
  // Base() + Size(); meaningful only for a valid range.
  WinVMAddress End() const { return Base() + Size(); }
  bool Is64Bit() const { return is_64_bit_; }

  // Not marked bad, and the end does not overflow the range's width.
  bool IsValid() const;
  // `value` lies in [Base(), End()).
  bool ContainsValue(WinVMAddress value) const;
  // `other` lies wholly inside this range; both must be valid.
  bool ContainsRange(const CheckedAddressRange& other) const;

 private:
  uint64_t base_64_ = 0;
  uint64_t size_64_ = 0;
  uint32_t base_32_ = 0;
  uint32_t size_32_ = 0;
  bool is_64_bit_ = true;
  bool range_ok_ = true;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_CHECKED_ADDRESS_RANGE_H_
