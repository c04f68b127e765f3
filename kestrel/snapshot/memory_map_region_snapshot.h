#ifndef KESTREL_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_

// Windows code reaching the snapshot interfaces has had the system headers
// through here; the interfaces themselves need none, so that the minidump
// reader also builds natively (the fuzz targets).
#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <dbghelp.h>
// clang-format on
#endif

#include "kestrel/snapshot/minidump/minidump_format.h"

namespace kestrel {

// One region of the process's memory map.
class MemoryMapRegionSnapshot {
 public:
  virtual ~MemoryMapRegionSnapshot() = default;

  // The region as the minidump's 48-byte record.
  virtual const MinidumpMemoryInfo& AsMinidumpMemoryInfo() const = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_
