// The target's memory map and the readable parts of a range. Pure: the map is
// gathered through a query function, so tests can supply any map.
#ifndef KESTREL_SNAPSHOT_WIN_MEMORY_MAP_H_
#define KESTREL_SNAPSHOT_WIN_MEMORY_MAP_H_

#include <windows.h>

#include <functional>
#include <vector>

#include "kestrel/snapshot/checked_address_range.h"
#include "kestrel/snapshot/vm_address.h"

namespace kestrel {

// Fills `info` for the region at `address`; on failure returns false and sets `error`.
using MemoryQueryFunction =
    std::function<bool(WinVMAddress address, MEMORY_BASIC_INFORMATION64* info, DWORD* error)>;

// Walks the map from address 0. Ends successfully at ERROR_INVALID_PARAMETER
// (the end of the space) or, for a 32-bit target, past 0xFFFFFFFF.
bool ReadMemoryInfo(const MemoryQueryFunction& query, bool is_64_bit,
                    std::vector<MEMORY_BASIC_INFORMATION64>* memory_info);

// The committed, accessible parts of `range`, merged where they touch.
std::vector<AddressRange> GetReadableRangesOfMemoryMap(
    const CheckedAddressRange& range, const std::vector<MEMORY_BASIC_INFORMATION64>& memory_info);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_MEMORY_MAP_H_
