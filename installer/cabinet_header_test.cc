/*
 * Checks IsWellFormedCabinet against real cabinets and against copies of one with a header field
 * or the length spoiled. Get and Put read and patch little-endian fields at fixed offsets in a
 * byte string, and Check hands the string's bytes over. The refusal test first shows that the
 * untouched cabinet passes, so a refusal can be put down to the case's change.
 */
#include "installer/cabinet_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "testing/support/test_support.h"

namespace installer {
namespace {

// Cabinets made by gcab at build time (test/make_test_payloads.py).
std::string PayloadBytes(const wchar_t* name) {
  return testing_support::ReadFileToString(testing_support::BinDir() / L"install_stub_tests" /
                                           L"payloads" / name);
}

// Goes from the highest byte down, so the bytes 2C 01 give 0x01, then 0x012C (300). The cast stops
// bytes from 0x80 up from being sign-extended. OFFSET + WIDTH must lie within the string.
uint32_t Get(const std::string& bytes, size_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}
void Put(std::string& bytes, size_t offset, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

bool Check(const std::string& bytes) { return IsWellFormedCabinet(bytes.data(), bytes.size()); }

TEST(CabinetHeaderTest, TakesWhatGcabWrites) {
  for (const wchar_t* name : {L"mszip.cab", L"stored.cab", L"two_files.cab", L"attributes.cab"}) {
    const std::string cabinet = PayloadBytes(name);
    ASSERT_GT(cabinet.size(), 100u) << name;
    EXPECT_TRUE(Check(cabinet)) << name;
    // Bytes after the stated size (a padded resource) do not matter.
    EXPECT_TRUE(Check(cabinet + std::string(7, '\0'))) << name;
  }
}

TEST(CabinetHeaderTest, RefusesHeadersTheCabinetLibraryWouldTrust) {
  const std::string good = PayloadBytes(L"two_files.cab");
  ASSERT_TRUE(Check(good));
  // Offset 16 of the header holds where the file entries start. The first folder entry follows the
  // 36-byte header: its data offset is at 36, its block count at 40.
  const size_t first_file = Get(good, 16, 4);
  // gcab puts the data blocks last: the last one ends the file.
  size_t last_data = Get(good, 36, 4);
  // A block is an 8-byte header, with the data size at offset 4, plus that data. Counting from 1
  // stops at the last block's start, not past it.
  for (uint32_t block = 1; block < Get(good, 40, 2); ++block)
    last_data += 8 + Get(good, last_data + 4, 2);
  ASSERT_EQ(last_data + 8 + Get(good, last_data + 4, 2), good.size());
  const struct {
    const char* label;
    std::function<void(std::string&)> change;
  } kCases[] = {
      {"empty", [](std::string& c) { c.clear(); }},
      {"header cut short", [](std::string& c) { c.resize(35); }},
      {"signature", [](std::string& c) { c[3] = 'X'; }},
      {"no folder", [](std::string& c) { Put(c, 26, 0, 2); }},
      {"no file", [](std::string& c) { Put(c, 28, 0, 2); }},
      {"more folders than bytes", [](std::string& c) { Put(c, 26, 0xFFFF, 2); }},
      {"more files than bytes", [](std::string& c) { Put(c, 28, 0xFFFF, 2); }},
      {"stated size beyond the bytes", [](std::string& c) { Put(c, 8, c.size() + 1, 4); }},
      {"stated size below the header", [](std::string& c) { Put(c, 8, 20, 4); }},
      {"version 1.2", [](std::string& c) { c[24] = 2; }},
      {"version 2.3", [](std::string& c) { c[25] = 2; }},
      {"part of a set", [](std::string& c) { Put(c, 30, 0x2, 2); }},
      {"files beyond the end", [](std::string& c) { Put(c, 16, c.size() - 4, 4); }},
      {"file in no folder", [=](std::string& c) { Put(c, first_file + 8, 1, 2); }},
      {"file continued from another cabinet",
       [=](std::string& c) { Put(c, first_file + 8, 0xFFFD, 2); }},
      {"data beyond the end",
       [=](std::string& c) { Put(c, last_data + 4, Get(c, last_data + 4, 2) + 1, 2); }},
      {"data blocks beyond the end", [](std::string& c) { Put(c, 40, 0xFFFF, 2); }},
      {"reserve beyond the end",
       [](std::string& c) {
         // Flag 0x4 announces reserve sizes right after the 36-byte header, so the two bytes at 36
         // now state a header reserve of 65535 bytes.
         Put(c, 30, 0x4, 2);
         Put(c, 36, 0xFFFF, 2);
       }},
      {"cut in half", [](std::string& c) { c.resize(c.size() / 2); }},
  };
  for (const auto& c : kCases) {
    // A fresh copy for each case keeps the changes from adding up.
    std::string cabinet = good;
    c.change(cabinet);
    EXPECT_FALSE(Check(cabinet)) << c.label;
  }
}

}  // namespace
}  // namespace installer
