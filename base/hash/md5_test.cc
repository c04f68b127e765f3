/*
 * Compares MD5 output with known digests, then checks that splitting the input over several Update
 * calls does not change the result.
 */
#include "base/hash/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// RFC 1321's test suite, plus lengths around the padding boundary (digests
// from Python's hashlib).
TEST(MD5Test, KnownDigests) {
  // With 55 bytes the padding and length still fit the first block, with 56 they spill into a
  // second, and 64 fills a block exactly.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'A'), "e38a93ffe074a99b3fed47dfbe37db21"},
      {std::string(56, 'A'), "a2f3e2024931bd470555002aa5ccc010"},
      {std::string(64, 'A'), "d289a97565bc2d27ac8b8545a5ddba45"},
      {std::string(1000, 'A'), "7644672d049290f0390d9c993c7d343d"},
      {"Stability.BrowserExitCodes", "2c5d1de0d3c44d565ab22ff3b98ada67"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MD5DigestToBase16(MD5Sum(c.input)), c.digest) << c.input.size();
  }
}

TEST(MD5Test, PiecewiseUpdatesMatchOneUpdate) {
  const std::string input(1000, 'A');
  // Pieces of 64 are hashed straight from the input. The other sizes leave a tail in the buffer,
  // so blocks have to be put together across calls.
  for (size_t piece : {1u, 7u, 63u, 64u, 65u}) {
    MD5Context context;
    for (size_t at = 0; at < input.size(); at += piece) {
      context.Update(input.data() + at, std::min(piece, input.size() - at));
    }
    EXPECT_EQ(context.Finish(), MD5Sum(input)) << piece;
  }
}

}  // namespace
}  // namespace base
