#ifndef KESTREL_SNAPSHOT_VM_ADDRESS_H_
#define KESTREL_SNAPSHOT_VM_ADDRESS_H_

#include <compare>
#include <cstdint>

namespace kestrel {

// Addresses and sizes in a target process are 64-bit, also for 32-bit targets.
using WinVMAddress = uint64_t;
using WinVMSize = uint64_t;

// A (base, size) pair, ordered by base then size, for sets of ranges.
struct AddressRange {
  auto operator<=>(const AddressRange& other) const = default;

  uint64_t base = 0;
  uint64_t size = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_VM_ADDRESS_H_
