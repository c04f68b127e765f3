/*
 * Converts a 16-byte identifier between text, raw bytes and numeric fields. Both
 * InitializeFromString overloads go through ParseText, which yields bytes in memory order, and
 * then through FromBytes, the step that FromRandomBytes and InitializeFromBytes share. ToBytes is
 * the exact reverse of FromBytes. The copies take the host's own byte order, so the little-endian
 * layout relies on a little-endian machine.
 */
#include "base/uuid.h"

#include <cstring>

#include "base/strings/string_util.h"

namespace base {
namespace {

template <typename Char>
bool ParseText(std::basic_string_view<Char> text, uint8_t (&out)[16]) {
  if (text.size() != UUID::kTextLength) return false;
  // Bytes in text order; the three leading numbers are big-endian in the text.
  uint8_t in_text_order[16];
  size_t byte = 0;
  // No increment here: a hyphen advances by one and a digit pair by two. Each group has an even
  // digit count, so a pair never straddles a hyphen and the last one reads indexes 34 and 35.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != Char('-')) return false;
      ++i;
      continue;
    }
    const int high = HexDigitToInt(static_cast<wchar_t>(text[i]));
    const int low = HexDigitToInt(static_cast<wchar_t>(text[i + 1]));
    if (high < 0 || low < 0) return false;
    in_text_order[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  // Reverses the three numeric groups: for text starting "04030201", the first pair 04 lands in
  // out[3] and the memory bytes become 01 02 03 04.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; ++i) out[order[i]] = in_text_order[i];
  return true;
}

}  // namespace

UUID UUID::FromBytes(const uint8_t (&bytes)[16]) {
  UUID uuid;
  std::memcpy(&uuid.data_1, bytes, 4);
  std::memcpy(&uuid.data_2, bytes + 4, 2);
  std::memcpy(&uuid.data_3, bytes + 6, 2);
  std::memcpy(uuid.data_4, bytes + 8, 2);
  std::memcpy(uuid.data_5, bytes + 10, 6);
  return uuid;
}

UUID UUID::FromRandomBytes(const uint8_t (&bytes)[16]) {
  UUID uuid = FromBytes(bytes);
  // The version is the top nibble of data_3: 0xABCD becomes 0x4BCD.
  uuid.data_3 = static_cast<uint16_t>((uuid.data_3 & 0x0FFF) | 0x4000);
  // The variant is the top two bits, set to binary 10: 0xFF becomes 0xBF.
  uuid.data_4[0] = static_cast<uint8_t>((uuid.data_4[0] & 0x3F) | 0x80);
  return uuid;
}

void UUID::InitializeToZero() { *this = UUID(); }

void UUID::InitializeFromBytes(const uint8_t* bytes) {
  // FromBytes takes a reference to an array of 16, which a bare pointer cannot bind to. The caller
  // must supply 16 readable bytes.
  uint8_t copy[16];
  std::memcpy(copy, bytes, sizeof(copy));
  *this = FromBytes(copy);
}

bool UUID::InitializeFromString(std::string_view text) {
  uint8_t bytes[16];
  // Parsing fills a local buffer first, so refused text leaves this identifier unchanged.
  if (!ParseText(text, bytes)) return false;
  *this = FromBytes(bytes);
  return true;
}

bool UUID::InitializeFromString(std::wstring_view text) {
  uint8_t bytes[16];
  if (!ParseText(text, bytes)) return false;
  *this = FromBytes(bytes);
  return true;
}

void UUID::ToBytes(uint8_t (&bytes)[16]) const {
  std::memcpy(bytes, &data_1, 4);
  std::memcpy(bytes + 4, &data_2, 2);
  std::memcpy(bytes + 6, &data_3, 2);
  std::memcpy(bytes + 8, data_4, 2);
  std::memcpy(bytes + 10, data_5, 6);
}

std::string UUID::ToString() const {
  return StringPrintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2, data_3,
                      data_4[0], data_4[1], data_5[0], data_5[1], data_5[2], data_5[3], data_5[4],
                      data_5[5]);
}

std::wstring UUID::ToWString() const { return ASCIIToWide(ToString()); }

}  // namespace base
