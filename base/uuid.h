// 16-byte identifiers of reports and clients, with their text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx". The numeric fields are stored
// little-endian wherever the identifier is stored as bytes.
#ifndef BASE_UUID_H_
#define BASE_UUID_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct UUID {
  static constexpr size_t kTextLength = 36;

  // A version 4 (random) identifier built from 16 random bytes: the version
  // nibble and the variant bits are forced.
  static UUID FromRandomBytes(const uint8_t (&bytes)[16]);
  static UUID FromBytes(const uint8_t (&bytes)[16]);

  void InitializeToZero();
  // From 16 bytes in memory, as FromBytes.
  void InitializeFromBytes(const uint8_t* bytes);
  // Accepts exactly the text form, hexadecimal digits of either case.
  bool InitializeFromString(std::string_view text);
  bool InitializeFromString(std::wstring_view text);
  // Draws from the system's cryptographic random source; false if it fails.
  bool InitializeWithNew();

  void ToBytes(uint8_t (&bytes)[16]) const;
  std::string ToString() const;
  std::wstring ToWString() const;

  bool operator==(const UUID& other) const = default;

  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {};
  uint8_t data_5[6] = {};
};
static_assert(sizeof(UUID) == 16);

}  // namespace base

#endif  // BASE_UUID_H_
