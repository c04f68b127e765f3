/*
 * Converts a UUID from its 16 stored bytes and to its 36-character text form.
 */
#include "kestrel/snapshot/uuid.h"

#include <cstring>

#include "base/strings/string_util.h"

namespace kestrel {

void UUID::InitializeFromBytes(const uint8_t bytes[16]) {
  // Bytes 78 56 34 12 give 0x12345678. The casts come before the shifts so that a high top byte is
  // not shifted into the sign of an int.
  data_1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  data_2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  data_3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  memcpy(data_4, bytes + 8, sizeof(data_4));
  memcpy(data_5, bytes + 10, sizeof(data_5));
}

std::string UUID::ToString() const {
  return base::StringPrintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2,
                            data_3, data_4[0], data_4[1], data_5[0], data_5[1], data_5[2],
                            data_5[3], data_5[4], data_5[5]);
}

}  // namespace kestrel
