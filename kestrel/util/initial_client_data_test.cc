/*
 * Checks the text form of the client data in both directions. A table covers which texts are
 * accepted and the exact error for the others, a second test checks the values that come out, and
 * a third formats known data and parses it again. The error texts are compared word for word, so a
 * change of wording in ParseString must be made here too.
 */
#include "kestrel/util/initial_client_data.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// One input with its expected outcome; the error doubles as the accept or reject flag.
struct ParseCase {
  const char* text;
  const char* error;  // null: accepted
};

// Each rejected row with eight parts has a single bad part, so the expected message shows which
// check refused it. The limits are tried just past the edge: 0x100000000 for a handle, and
// 18446744073709551616, one above the 64-bit maximum, for an address.
TEST(InitialClientDataTest, ParseTable) {
  const ParseCase kCases[] = {
      {"0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8", nullptr},
      {"1,2,3,4,5,6,7,8", nullptr},
      {"0X1c,010,3,4,5,0xffffffffffffffff,0,0", nullptr},
      {"", "expected 8 comma separated arguments"},
      {"0x1,0x2,0x3,0x4,0x5,0x6,0x7", "expected 8 comma separated arguments"},
      {"0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8,", "expected 8 comma separated arguments"},
      {"0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8,0x9", "expected 8 comma separated arguments"},
      {"0xffffffff,2,3,4,5,6,7,8", "could not convert '0xffffffff' to HANDLE"},
      {"1,0x100000000,3,4,5,6,7,8", "could not convert '0x100000000' to HANDLE"},
      {"1,2,-1,4,5,6,7,8", "could not convert '-1' to HANDLE"},
      {"1,2,3, 4,5,6,7,8", "could not convert ' 4' to HANDLE"},
      {"1,2,3,4,,6,7,8", "could not convert '' to HANDLE"},
      {"1,2,3,4,08,6,7,8", "could not convert '08' to HANDLE"},
      {"1,2,3,4,0x,6,7,8", "could not convert '0x' to HANDLE"},
      {"1,2,3,4,5z,6,7,8", "could not convert '5z' to HANDLE"},
      // Null and pseudo-handles never name an inherited object.
      {"0,2,3,4,5,6,7,8", "could not convert '0' to HANDLE"},
      {"1,2,3,4,0xfffffffe,6,7,8", "could not convert '0xfffffffe' to HANDLE"},
      {"1,2,3,4,5,0x10000000000000000,7,8",
       "could not convert '0x10000000000000000' to WinVMAddress"},
      {"1,2,3,4,5,6,-7,8", "could not convert '-7' to WinVMAddress"},
      {"1,2,3,4,5,6,7,18446744073709551616",
       "could not convert '18446744073709551616' to WinVMAddress"},
      {"1,2,3,4,5,6,7,", "could not convert '' to WinVMAddress"},
  };
  for (const ParseCase& test : kCases) {
    // Names the input in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(test.text);
    // A fresh object for each row keeps the flag and the error text of one row out of the next.
    InitialClientData data;
    std::string error;
    EXPECT_EQ(data.ParseString(test.text, &error), test.error == nullptr);
    // Also proves that a failure at a late part, after earlier fields were stored, does not mark
    // the data valid.
    EXPECT_EQ(data.is_valid(), test.error == nullptr);
    if (test.error) {
      EXPECT_EQ(error, test.error);
    }
  }
}

// Uses a different spelling or range in each part, so a wrong base or a swapped field shows up as
// a wrong value.
TEST(InitialClientDataTest, ParsedValuesAndBases) {
  InitialClientData data;
  std::string error;
  // Asserted, because the values below mean nothing if parsing stopped early.
  ASSERT_TRUE(
      data.ParseString("0X1c,010,10,0x80000004,0x7ffffff0,0xffffffffffffffff,0,017", &error));
  EXPECT_EQ(data.request_crash_dump(), reinterpret_cast<HANDLE>(0x1c));
  // Octal by its leading zero: 010 is 8, whereas the plain 10 in the next part stays ten.
  EXPECT_EQ(data.request_non_crash_dump(), reinterpret_cast<HANDLE>(8));
  EXPECT_EQ(data.non_crash_dump_completed(), reinterpret_cast<HANDLE>(10));
  // Handle values are sign-extended.
  EXPECT_EQ(data.first_pipe_instance(),
            reinterpret_cast<HANDLE>(static_cast<intptr_t>(-0x7ffffffc)));
  // Bit 31 is clear here, so sign extension leaves the value positive.
  EXPECT_EQ(data.client_process(), reinterpret_cast<HANDLE>(0x7ffffff0));
  EXPECT_EQ(data.crash_exception_information(), UINT64_MAX);
  EXPECT_EQ(data.non_crash_exception_information(), 0u);
  // Octal again: 017 is 1 * 8 + 7 = 15.
  EXPECT_EQ(data.debug_critical_section_address(), 15u);
}

TEST(InitialClientDataTest, StringRepresentationRoundTrips) {
  // The fourth handle is negative, to cover the cut to 32 bits. The first address needs more than
  // 32 bits, and the last is zero, which is allowed for an address.
  const InitialClientData data(
      reinterpret_cast<HANDLE>(0x4), reinterpret_cast<HANDLE>(0xabc),
      reinterpret_cast<HANDLE>(0x10), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-0x7ffffffc)),
      reinterpret_cast<HANDLE>(0x7ffffff0), 0x12345678abcdef01, 0x7ff0000010, 0);
  const std::string text = data.StringRepresentation();
  // Fixes the exact output: lower-case hexadecimal with a 0x prefix, no padding, and the negative
  // handle as 0x80000004.
  EXPECT_EQ(text, "0x4,0xabc,0x10,0x80000004,0x7ffffff0,0x12345678abcdef01,0x7ff0000010,0x0");

  InitialClientData parsed;
  ASSERT_TRUE(parsed.InitializeFromString(text));
  EXPECT_TRUE(parsed.is_valid());
  EXPECT_EQ(parsed.request_crash_dump(), data.request_crash_dump());
  EXPECT_EQ(parsed.request_non_crash_dump(), data.request_non_crash_dump());
  EXPECT_EQ(parsed.non_crash_dump_completed(), data.non_crash_dump_completed());
  EXPECT_EQ(parsed.first_pipe_instance(), data.first_pipe_instance());
  EXPECT_EQ(parsed.client_process(), data.client_process());
  EXPECT_EQ(parsed.crash_exception_information(), data.crash_exception_information());
  EXPECT_EQ(parsed.non_crash_exception_information(), data.non_crash_exception_information());
  EXPECT_EQ(parsed.debug_critical_section_address(), data.debug_critical_section_address());
  // Formatting the parsed copy must give the same text, so the written form is stable.
  EXPECT_EQ(parsed.StringRepresentation(), text);
}

}  // namespace
}  // namespace kestrel
