// The 16-byte identifier of reports and client installations.
//
// Lives here until the report database's own helpers arrive; the layout is the
// one stored in report files and minidumps, so it must not change.
#ifndef KESTREL_SNAPSHOT_UUID_H_
#define KESTREL_SNAPSHOT_UUID_H_

#include <cstdint>
#include <string>

namespace kestrel {

struct UUID {
  // Reads the five fields little-endian from 16 bytes.
  void InitializeFromBytes(const uint8_t bytes[16]);
  // "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x".
  std::string ToString() const;

  bool operator==(const UUID& other) const = default;

  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {};
  uint8_t data_5[6] = {};
};
static_assert(sizeof(UUID) == 16, "UUID is stored as 16 bytes");

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_UUID_H_
