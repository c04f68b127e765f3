/*
 * Runs a table of inputs through the encoder; the explicit length of 3 keeps the leading NUL in
 * its case, and the last row covers bytes above 0x7F.
 */
#include "kestrel/util/net/url.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(URLEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"", ""},
      {"Az09-_.~", "Az09-_.~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"%+", "%25%2B"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& c : kCases) EXPECT_EQ(URLEncode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrel
