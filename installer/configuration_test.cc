/*
 * Tests the two pure checks behind Configuration, the refused switches and the registry text,
 * without touching the registry or a real command line. The switch check is also held against the
 * system's own comparison.
 */
#include "installer/configuration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace installer {
namespace {

TEST(ConfigurationTest, RefusesCleanupAndFrameSwitchesInAnyCase) {
  for (const wchar_t* refused :
       {L"--cleanup", L"--CleanUp", L"--strata-frame", L"--STRATA-Frame"}) {
    EXPECT_TRUE(IsInvalidSwitch(refused)) << refused;
  }
  // Near misses pass because the whole argument must match: a value added, a dash missing or no
  // text at all is enough.
  for (const wchar_t* passed : {L"--system-level", L"--cleanup=1", L"-cleanup", L"cleanup", L""}) {
    EXPECT_FALSE(IsInvalidSwitch(passed)) << passed;
  }
}

// The system's ordinal comparison that ignores case is the judge: every unit
// in every place of either name gives the same answer.
TEST(ConfigurationTest, SwitchCheckComparesAsTheSystemDoes) {
  for (const std::wstring name : {L"--cleanup", L"--strata-frame"}) {
    int mismatches = 0;
    std::wstring first_mismatch;
    for (size_t i = 0; i < name.size(); ++i) {
      // Starts at 1 because a NUL would cut the text short. With 65535 units in each place,
      // mismatches are counted and reported once per name instead of one by one.
      for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
        std::wstring text = name;
        text[i] = static_cast<wchar_t>(unit);
        const bool system =
            ::CompareStringOrdinal(text.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
        // The counter moves only when the answers differ, and only the first such text is kept.
        if (IsInvalidSwitch(text.c_str()) != system && mismatches++ == 0) first_mismatch = text;
      }
    }
    EXPECT_EQ(mismatches, 0) << "first at " << testing::PrintToString(first_mismatch);
  }
}

TEST(ConfigurationTest, OnlyArgumentsAfterTheProgramAreChecked) {
  const wchar_t* const program_only[] = {L"--cleanup"};
  EXPECT_FALSE(HasInvalidSwitch(1, program_only));
  const wchar_t* const later[] = {L"stub.exe", L"--system-level", L"--Strata-Frame"};
  EXPECT_TRUE(HasInvalidSwitch(3, later));
  // The same array with a count of 2 ends before the refused switch, so the count alone sets the
  // limit.
  EXPECT_FALSE(HasInvalidSwitch(2, later));
}

TEST(ConfigurationTest, RegistryTextMustFitTheBuffer) {
  const struct {
    LSTATUS status;
    DWORD type;
    const char* bytes;  // As queried into the two-character buffer.
    DWORD size;
    bool ok;
    const wchar_t* text;
  } kCases[] = {
      {ERROR_SUCCESS, REG_SZ, "0\0\0\0", 4, true, L"0"},
      {ERROR_SUCCESS, REG_SZ, "0\0xx", 2, true, L"0"},  // No terminator: one is added.
      {ERROR_SUCCESS, REG_SZ, "0\0xx", 3, true, L"0"},
      {ERROR_SUCCESS, REG_SZ, "\0\0xx", 2, true, L""},
      {ERROR_SUCCESS, REG_SZ, "xxxx", 1, true, L""},
      {ERROR_SUCCESS, REG_SZ, "xxxx", 0, true, L""},
      {ERROR_SUCCESS, REG_SZ,
       "0\0"
       "0\0",
       4, false, nullptr},  // "00" without room for NUL.
      {ERROR_MORE_DATA, REG_SZ,
       "0\0"
       "0\0",
       6, false, nullptr},
      {ERROR_SUCCESS, REG_EXPAND_SZ, "0\0\0\0", 4, false, nullptr},
      {ERROR_SUCCESS, REG_DWORD, "\0\0\0\0", 4, false, nullptr},
      {ERROR_FILE_NOT_FOUND, REG_NONE, "\0\0\0\0", 0, false, nullptr},
  };
  for (const auto& c : kCases) {
    wchar_t buffer[2];
    // Copies all four bytes whatever size the case reports, so the "xx" filler stands where a
    // terminator is missing. With size 3, the odd byte is dropped, one character remains and
    // buffer[1] must become NUL for the text to read "0".
    std::memcpy(buffer, c.bytes, sizeof(buffer));
    EXPECT_EQ(ReadRegistryText(c.status, c.type, c.size, buffer, 2), c.ok) << c.size;
    if (c.ok) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
}

}  // namespace
}  // namespace installer
