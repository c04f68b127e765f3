#ifndef KESTREL_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_

#include <windows.h>
// clang-format off
#include <dbghelp.h>
// clang-format on

namespace kestrel {

// One region of the process's memory map.
class MemoryMapRegionSnapshot {
 public:
  virtual ~MemoryMapRegionSnapshot() = default;

  // The region as the minidump's 48-byte record.
  virtual const MINIDUMP_MEMORY_INFO& AsMinidumpMemoryInfo() const = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_
