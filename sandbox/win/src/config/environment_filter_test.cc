/*
 * Checks the environment filter on a hand-built block and on the real environment of the test
 * process. Block joins entries into the NUL-terminated form that the filter both reads and
 * returns, so the first test can compare whole strings, embedded NULs included. The second test
 * walks the filtered result entry by entry.
 */
#include "sandbox/win/src/config/environment_filter.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sandbox {
namespace {

std::wstring Block(std::initializer_list<const wchar_t*> entries) {
  std::wstring block;
  for (const wchar_t* entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Near misses surround the kept names: "path" and "temp" differ in case, "PATHEXT" only begins
// like one, and the bare "TEMP" has no equals sign. Of the 13 entries, 7 remain.
TEST(EnvironmentFilterTest, KeepsExactlyTheListedNamesInOrder) {
  const std::wstring input = Block({
      L"=C:=C:\\work",
      L"TMP=C:\\t",
      L"path=x",
      L"Path=C:\\Windows",
      L"PATHEXT=.COM",
      L"SystemRoot=C:\\Windows",
      L"SECRET=1",
      L"STRATA_KESTREL_PIPE_NAME=\\\\.\\pipe\\kestrel",
      L"TEMP",
      L"SystemDrive=C:",
      L"LOCALAPPDATA=C:\\l",
      L"temp=lower",
      L"TEMP=C:\\t2",
  });
  const std::wstring expected = Block({
      L"TMP=C:\\t",
      L"Path=C:\\Windows",
      L"SystemRoot=C:\\Windows",
      L"STRATA_KESTREL_PIPE_NAME=\\\\.\\pipe\\kestrel",
      L"SystemDrive=C:",
      L"LOCALAPPDATA=C:\\l",
      L"TEMP=C:\\t2",
  });
  EXPECT_EQ(FilterEnvironmentBlock(input.c_str()), expected);
  EXPECT_EQ(FilterEnvironmentBlock(Block({L"A=1"}).c_str()), std::wstring(2, L'\0'));
}

TEST(EnvironmentFilterTest, ThisProcessKeepsItsSearchPath) {
  // Wine spells the search path "PATH", Windows "Path"; either survives.
  DWORD error = 0;
  const std::optional<std::wstring> read = FilteredEnvironment(&error);
  ASSERT_TRUE(read) << error;
  const std::wstring& filtered = *read;
  bool has_path = false;
  // Each step skips one entry and its NUL; the walk ends at the empty entry that closes the block.
  for (size_t at = 0; at < filtered.size() && filtered[at];) {
    const std::wstring entry(filtered.c_str() + at);
    if (entry.rfind(L"Path=", 0) == 0 || entry.rfind(L"PATH=", 0) == 0) has_path = true;
    EXPECT_NE(entry.rfind(L"ORVANE_BIN_DIR=", 0), 0u);
    at += entry.size() + 1;
  }
  EXPECT_TRUE(has_path);
  ASSERT_GE(filtered.size(), 2u);
  EXPECT_EQ(filtered[filtered.size() - 1], L'\0');
  EXPECT_EQ(filtered[filtered.size() - 2], L'\0');
}

}  // namespace
}  // namespace sandbox
