#ifndef KESTREL_SNAPSHOT_UNLOADED_MODULE_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_UNLOADED_MODULE_SNAPSHOT_H_

#include <cstdint>
#include <string>

namespace kestrel {

// A module the process once loaded and has since unloaded.
struct UnloadedModuleSnapshot {
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  uint32_t timestamp = 0;
  std::string name;  // UTF-8
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_UNLOADED_MODULE_SNAPSHOT_H_
