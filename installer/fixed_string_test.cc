/*
 * Takes one small string through copies and appends at the edge of its capacity; each step starts
 * from the text the last one left.
 */
#include "installer/fixed_string.h"

#include <gtest/gtest.h>

namespace installer {
namespace {

TEST(FixedStringTest, CopiesAndAppendsWithinCapacityOnly) {
  FixedString<4> text;  // Three characters and the terminator.
  EXPECT_TRUE(text.Assign(L"abc"));
  EXPECT_STREQ(text.get(), L"abc");
  EXPECT_FALSE(text.Append(L"d"));
  EXPECT_STREQ(text.get(), L"abc") << "a failed append leaves the text as it was";
  EXPECT_FALSE(text.Assign(L"abcd"));
  EXPECT_STREQ(text.get(), L"") << "a failed copy leaves an empty string";
  EXPECT_TRUE(text.Append(L"ab"));
  EXPECT_FALSE(text.Append(L"cd"));
  EXPECT_STREQ(text.get(), L"ab");
  // The count decides, not the source's length: two characters plus one still leave room for the
  // NUL.
  EXPECT_TRUE(text.AppendN(L"cd", 1));
  EXPECT_STREQ(text.get(), L"abc");
  EXPECT_TRUE(text.Append(L""));
}

}  // namespace
}  // namespace installer
