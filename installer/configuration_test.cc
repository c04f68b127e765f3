#include "installer/configuration.h"

#include <gtest/gtest.h>

#include <cstring>

namespace installer {
namespace {

TEST(ConfigurationTest, RefusesCleanupAndFrameSwitchesInAnyCase) {
  for (const wchar_t* refused :
       {L"--cleanup", L"--CleanUp", L"--strata-frame", L"--STRATA-Frame"}) {
    EXPECT_TRUE(IsInvalidSwitch(refused)) << refused;
  }
  for (const wchar_t* passed : {L"--system-level", L"--cleanup=1", L"-cleanup", L"cleanup", L""}) {
    EXPECT_FALSE(IsInvalidSwitch(passed)) << passed;
  }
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
    std::memcpy(buffer, c.bytes, sizeof(buffer));
    EXPECT_EQ(ReadRegistryText(c.status, c.type, c.size, buffer, 2), c.ok) << c.size;
    if (c.ok) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
}

}  // namespace
}  // namespace installer
