/*
 * Checks prefix matching, the collector's rules for accepting and refusing names, and the file
 * writer, without needing a stub that carries resources. The collector is driven by hand in the
 * order an enumeration would use, Collect and then FinishType for each type, while the writer
 * works on real files in a temporary directory.
 */
#include "installer/resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/test_support.h"

namespace installer {
namespace {

TEST(ResourcesTest, PrefixesIgnoreTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(StartsWithAsciiNoCase(L"STRATA.PACKED.7Z", L"strata"));
  EXPECT_TRUE(StartsWithAsciiNoCase(L"Setup.ex_", L"setup"));
  EXPECT_TRUE(StartsWithAsciiNoCase(L"setup", L"setup"));
  EXPECT_FALSE(StartsWithAsciiNoCase(L"SETU", L"setup"));
  EXPECT_FALSE(StartsWithAsciiNoCase(L"XSETUP", L"setup"));
  EXPECT_FALSE(StartsWithAsciiNoCase(L"\u0130ETUP", L"setup"));  // No Unicode folding.
}

TEST(ResourcesTest, CollectorTakesOneArchiveAndOneSetupInTheirFirstTypes) {
  const char data[] = "x";
  ResourceCollector collector;
  EXPECT_TRUE(collector.Collect(L"STRATA.PACKED.7Z", data, 1));
  collector.FinishType(L"B7");
  EXPECT_TRUE(collector.Collect(L"SETUP.EX_", data, 1));
  collector.FinishType(L"BL");
  // Setup was already found in BL, so finishing a later type must not replace that.
  collector.FinishType(L"BN");
  EXPECT_STREQ(collector.archive_name().get(), L"STRATA.PACKED.7Z");
  EXPECT_STREQ(collector.archive_type().get(), L"B7");
  EXPECT_STREQ(collector.setup_name().get(), L"SETUP.EX_");
  EXPECT_STREQ(collector.setup_type().get(), L"BL");
  // Compares addresses: the collector keeps the caller's pointer and copies no data.
  EXPECT_EQ(collector.setup_data(), data);

  // Five characters longer than kMaxPath, with a valid prefix and plain letters only, so that
  // nothing but its length can be refused.
  const std::wstring too_long = L"setup" + std::wstring(kMaxPath, L'x');
  const struct {
    const wchar_t* first;
    const wchar_t* second;
    DWORD error;
  } kCases[] = {
      {L"strata.a", L"STRATA.B", ERROR_TOO_MANY_NAMES},
      {L"setup.a", L"Setup.b", ERROR_TOO_MANY_NAMES},
      {L"strata.a", L"README", ERROR_INVALID_DATA},
      {L"strata.a", too_long.c_str(), ERROR_FILENAME_EXCED_RANGE},
      // Names that are no plain file name: refused whatever they start with.
      {L"strata.a", LR"(SETUP\..\..\VICTIM.EXE)", ERROR_INVALID_NAME},
      {L"strata.a", L"SETUP/x", ERROR_INVALID_NAME},
      {L"strata.a", L"setup.exe.", ERROR_INVALID_NAME},
      {L"strata.a", L"setup:stream", ERROR_INVALID_NAME},
      {L"strata.a", L"setup\u00E9", ERROR_INVALID_NAME},
      {L"setup.a", LR"(STRATA" --SYSTEM-LEVEL --EVIL="1)", ERROR_INVALID_NAME},
      {L"setup.a", L"STRATA PACKED", ERROR_INVALID_NAME},
      {L"setup.a", L"..", ERROR_INVALID_NAME},
  };
  // Errors stick, so each case needs a collector of its own. The first resource must be accepted,
  // which pins the error on the second.
  for (const auto& c : kCases) {
    ResourceCollector other;
    EXPECT_TRUE(other.Collect(c.first, data, 1));
    EXPECT_FALSE(other.Collect(c.second, data, 1));
    EXPECT_EQ(other.error(), c.error) << c.second;
  }
}

TEST(ResourcesTest, WritesInPiecesAndLeavesNothingOnFailure) {
  testing_support::ScopedTempDir dir;
  // More than one 8 MiB piece.
  std::vector<char> data(kMaxWritePiece + 4097);
  // The second term makes neighbouring 4096-byte blocks differ: byte 4096 is 1, where i * 7 alone
  // would give 0 again, as at the start.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const auto path = dir.path() / L"setup.exe";
  ASSERT_TRUE(WriteResourceToFile(data.data(), static_cast<DWORD>(data.size()), path.c_str()));
  EXPECT_EQ(testing_support::ReadFileToString(path), std::string(data.begin(), data.end()));

  const auto missing = dir.path() / L"no-such-dir" / L"setup.exe";
  // Opening already fails here, so there is no file to delete, and the error from CreateFileW must
  // still be readable after the return.
  EXPECT_FALSE(WriteResourceToFile(data.data(), 16, missing.c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace installer
