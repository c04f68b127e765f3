/*
 * Checks that bytes, fields and text agree with each other, that malformed text is refused, and
 * that fresh identifiers carry the version 4 marks. The last test draws on the real system random
 * source.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(UUIDTest, TextFormIsLowerCaseOverLittleEndianBytes) {
  const uint8_t bytes[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                             0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xff};
  const UUID uuid = UUID::FromBytes(bytes);
  // The first four bytes 01 02 03 04 read as a little-endian number give 0x04030201, and the text
  // prints that number, so its first group looks reversed against the bytes.
  EXPECT_EQ(uuid.data_1, 0x04030201u);
  EXPECT_EQ(uuid.ToString(), "04030201-0605-0807-090a-0b0c0d0e0fff");
  uint8_t back[16];
  uuid.ToBytes(back);
  EXPECT_EQ(0, memcmp(back, bytes, 16));

  UUID parsed;
  // Upper-case digits must parse to the same value, although output is lower-case.
  ASSERT_TRUE(parsed.InitializeFromString("04030201-0605-0807-090A-0B0C0D0E0FFF"));
  EXPECT_EQ(parsed, uuid);
  ASSERT_TRUE(
      parsed.InitializeFromString(std::wstring_view(L"04030201-0605-0807-090a-0b0c0d0e0fff")));
  EXPECT_EQ(parsed, uuid);
}

TEST(UUIDTest, ParsingRefusesAnythingButTheExactForm) {
  // The non-hex, separator, space and sign cases keep the full 36 characters, so they pass the
  // length check and must be caught in the scan. A scanf-style parser would accept the leading
  // space or sign.
  for (const char* text : {
           "",
           "04030201-0605-0807-090a-0b0c0d0e0ff",    // short
           "04030201-0605-0807-090a-0b0c0d0e0fff0",  // long
           "04030201-0605-0807-090a-0b0c0d0e0fgf",   // not hex
           "04030201_0605-0807-090a-0b0c0d0e0fff",   // wrong separator
           " 4030201-0605-0807-090a-0b0c0d0e0fff",   // space where a digit goes
           "+4030201-0605-0807-090a-0b0c0d0e0fff",   // sign
           "..\\..\\x-0605-0807-090a-0b0c0d0e0fff",  // a path
       }) {
    UUID uuid;
    EXPECT_FALSE(uuid.InitializeFromString(std::string_view(text))) << text;
  }
}

TEST(UUIDTest, NewIdentifiersAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID uuid;
    ASSERT_TRUE(uuid.InitializeWithNew());
    EXPECT_EQ(uuid.data_3 >> 12, 4) << uuid.ToString();
    // The top two bits must be binary 10, which is 2 after the shift.
    EXPECT_EQ(uuid.data_4[0] >> 6, 2) << uuid.ToString();
    seen.insert(uuid.ToString());
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace base
