/*
 * Collects a process's memory regions through a query callback and works out which parts of a
 * range can be read. The first function produces regions in ascending order, and the second relies
 * on that order to merge neighbours.
 */
#include "kestrel/snapshot/win/memory_map.h"

#include <algorithm>

#include "base/logging.h"

namespace kestrel {

// On false, the regions gathered before the failure remain in the vector.
bool ReadMemoryInfo(const MemoryQueryFunction& query, bool is_64_bit,
                    std::vector<MEMORY_BASIC_INFORMATION64>* memory_info) {
  memory_info->clear();
  WinVMAddress address = 0;
  for (;;) {
    MEMORY_BASIC_INFORMATION64 info = {};
    DWORD error = 0;
    if (!query(address, &info, &error)) {
      if (error == ERROR_INVALID_PARAMETER) return true;
      PLOG_WITH(ERROR, error) << "VirtualQueryEx";
      return false;
    }
    // An empty region would not move the walk forward.
    if (info.RegionSize == 0) {
      LOG(ERROR) << "RegionSize == 0";
      return false;
    }
    memory_info->push_back(info);
    const WinVMAddress next = info.BaseAddress + info.RegionSize;
    // A map that wraps or stands still would walk forever.
    if (next <= address) return true;
    address = next;
    if (!is_64_bit && address > 0xffffffffull) return true;
  }
}

// Clips each usable region to the range. For 0x1500 to 0x3800 over readable regions 0x1000-0x2000
// and 0x2000-0x4000, the parts touch at 0x2000 and become one range of size 0x2300.
std::vector<AddressRange> GetReadableRangesOfMemoryMap(
    const CheckedAddressRange& range, const std::vector<MEMORY_BASIC_INFORMATION64>& memory_info) {
  std::vector<AddressRange> result;
  if (!range.IsValid() || range.Size() == 0) return result;
  const WinVMAddress begin = range.Base();
  const WinVMAddress end = range.End();
  for (const MEMORY_BASIC_INFORMATION64& info : memory_info) {
    const WinVMAddress region_begin = info.BaseAddress;
    const WinVMAddress region_end = info.BaseAddress + info.RegionSize;
    if (!(region_begin < end && begin < region_end)) continue;
    if (info.State != MEM_COMMIT) continue;
    // PAGE_GUARD is a modifier bit combined with a base protection, so a mask test is needed, not
    // equality.
    if (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) continue;
    const WinVMAddress part_begin = std::max(begin, region_begin);
    const WinVMAddress part_end = std::min(end, region_end);
    if (!result.empty() && result.back().base + result.back().size == part_begin) {
      result.back().size += part_end - part_begin;
    } else {
      result.push_back({part_begin, part_end - part_begin});
    }
  }
  return result;
}

}  // namespace kestrel
