#include "base/strings/string_util.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringUtilTest, UTF8RoundTripsIncludingSurrogatePairs) {
  const std::wstring samples[] = {L"", L"abc", L"\u00e9t\u00e9", L"\u65e5\u672c", L"\U0001F600x"};
  for (const auto& sample : samples) EXPECT_EQ(UTF8ToWide(WideToUTF8(sample)), sample);
  EXPECT_EQ(WideToUTF8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(StringUtilTest, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
      {"a\xE2\x82", L"a\uFFFD\uFFFD"},          // truncated
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xFF", L"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF8ToWide(c.utf8), c.wide) << c.utf8;
  EXPECT_EQ(WideToUTF8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(StringUtilTest, TrimsTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(TrimWhitespace(L"\u3000\t a b\u00a0\u2029"), L"a b");
  EXPECT_EQ(TrimWhitespace(L"\u200b"), L"\u200b");  // zero width space is not white space
  EXPECT_EQ(TrimWhitespace(L" \n "), L"");
}

TEST(StringUtilTest, DecimalToUint32TakesDigitsUpToTheLimitOnly) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0", 0u},          {"007", 7u},         {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999", {}}, {"", {}},
      {"+1", {}},         {"-1", {}},          {" 1", {}},
      {"1a", {}},         {"\xd9\xa1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalToUint32(c.text), c.value) << c.text;
  EXPECT_EQ(DecimalToUint32(std::wstring_view(L"123")), 123u);
  EXPECT_EQ(DecimalToUint32(std::wstring_view(L"\u0661")), std::nullopt);  // Arabic-Indic one
}

}  // namespace
}  // namespace base
