/*
 * Checks which version strings a renderer child module may carry and that the path is built from
 * the parsed numbers; both functions are called directly, so no library is loaded.
 */
#include "app/main_dll_loader_win.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(MainDllLoaderTest, ChildModuleVersionRules) {
  using Version = std::vector<uint32_t>;
  // Leading zeros are refused only in the first component: "1.02.3" parses to 1, 2, 3, while
  // "01.2" gives nothing.
  struct Case {
    const char* text;
    std::optional<Version> version;
  } cases[] = {
      {"1.02.3", Version{1, 2, 3}},
      {"0.1", Version{0, 1}},
      {"4294967295", Version{UINT32_MAX}},
      {"01.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.+2", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {"1.99999999999", std::nullopt},
      {"1.2a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseChildModuleVersion(c.text), c.version) << c.text;
}

TEST(MainDllLoaderTest, ChildModulePathRendersTheVersion) {
  const base::FilePath exe_dir(L"C:\\Program Files\\Orvane");
  // The directory is 1.2.3, not 1.02.3, because the path renders the numbers and not the given
  // text.
  EXPECT_EQ(GetChildModulePath(exe_dir, "1.02.3").native(),
            L"C:\\Program Files\\Orvane\\156.0.8078.39\\ChildModules\\1.2.3\\strata_renderer.dll");
  EXPECT_TRUE(GetChildModulePath(exe_dir, "01.2").empty());
  EXPECT_TRUE(GetChildModulePath(base::FilePath(), "1.2").empty());
}

}  // namespace
}  // namespace app
