#ifndef KESTREL_SNAPSHOT_ANNOTATION_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_ANNOTATION_SNAPSHOT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

// One typed annotation of a module's crash-info record.
struct AnnotationSnapshot {
  bool operator==(const AnnotationSnapshot& other) const = default;

  std::string name;
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_ANNOTATION_SNAPSHOT_H_
