#include "base/json/json_string.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonStringTest, EscapesWhatJsonForbidsAndReplacesBytesThatAreNotUtf8) {
  const struct {
    std::string_view text;
    std::string_view json;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      // Valid sequences of every length are copied as they are.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // One replacement per byte that starts no valid sequence.
      {"\xFF", R"("\ufffd")"},
      {"a\xFF\xFE"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                // Cut short at the end.
      {"\xC3(", R"("\ufffd(")"},                              // Bad continuation byte.
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // Overlong '/'.
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // A surrogate.
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // Above U+10FFFF.
      {"\x80\"", R"("\ufffd\"")"},                            // A lone continuation byte.
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonQuote(c.text), c.json) << c.text;
}

}  // namespace
}  // namespace base
