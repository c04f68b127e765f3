#ifndef KESTREL_SNAPSHOT_HANDLE_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_HANDLE_SNAPSHOT_H_

#include <cstdint>
#include <string>

namespace kestrel {

// One open handle of the process.
struct HandleSnapshot {
  std::string type_name;  // UTF-8; empty when the type is unknown
  uint32_t handle = 0;
  uint32_t attributes = 0;
  uint32_t granted_access = 0;
  uint32_t pointer_count = 0;
  uint32_t handle_count = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_HANDLE_SNAPSHOT_H_
