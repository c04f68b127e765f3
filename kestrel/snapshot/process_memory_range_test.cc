/*
 * Tests the address arithmetic first and then the window built on it. The range cases sit on the
 * edges of the 32-bit and 64-bit widths, where a sum could wrap. The window tests use a fake
 * memory that counts its reads, so they can tell a request refused by the window from one that
 * failed in the memory.
 */
#include "kestrel/snapshot/process_memory_range.h"

#include <string>

#include "gtest/gtest.h"
#include "kestrel/snapshot/checked_address_range.h"
#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/test/log_capture.h"

namespace kestrel {
namespace {

TEST(CheckedAddressRangeTest, ValidityAndContainmentInTheRangesWidth) {
  struct Case {
    bool is_64_bit;
    uint64_t base, size;
    bool valid;
  } cases[] = {
      {false, 0, 0xffffffff, true},         {false, 0xfffffffe, 1, true},
      {false, 0xffffffff, 1, false},   // end past 32 bits
      {false, 0x100000000, 0, false},  // base does not fit
      {false, 0, 0x100000000, false},  // size does not fit
      {true, 0xffffffff, 1, true},          {true, 0xffffffffffffffff, 0, true},
      {true, 0xffffffffffffffff, 1, false},
  };
  for (const Case& c : cases) {
    CheckedAddressRange range(c.is_64_bit, c.base, c.size);
    EXPECT_EQ(range.IsValid(), c.valid)
        << c.is_64_bit << " " << std::hex << c.base << "+" << c.size;
  }

  // Covers 0x1000 to 0x1fff. 0x1800 + 0x800 ends flush at 0x2000 and is inside; a size of 0x801 is
  // one byte too many.
  const CheckedAddressRange outer(false, 0x1000, 0x1000);
  EXPECT_TRUE(outer.ContainsRange(CheckedAddressRange(false, 0x1000, 0x1000)));
  EXPECT_TRUE(outer.ContainsRange(CheckedAddressRange(false, 0x1800, 0x800)));
  EXPECT_FALSE(outer.ContainsRange(CheckedAddressRange(false, 0x1800, 0x801)));
  EXPECT_FALSE(outer.ContainsRange(CheckedAddressRange(false, 0xfff, 2)));
  EXPECT_TRUE(outer.ContainsValue(0x1fff));
  EXPECT_FALSE(outer.ContainsValue(0x2000));
}

TEST(ProcessMemoryRangeTest, ReadsOutsideTheWindowFailWithoutTouchingMemory) {
  test::FakeProcessMemory memory;
  memory.WriteString(0xfffff000, "top");
  // Writes the literal's own NUL right after the three letters, for the string read below.
  memory.Write(0xfffff003, "", 1);

  ProcessMemoryRange range32;
  ASSERT_TRUE(range32.Initialize(&memory, false));
  EXPECT_EQ(range32.Size(), 0xffffffffu);
  char bytes[4];
  ASSERT_TRUE(range32.Read(0xfffff000, 3, bytes));
  EXPECT_EQ(std::string(bytes, 3), "top");

  // In turn: the last 32-bit byte, which the window leaves out; a read that starts inside but ends
  // at 0x100000010; a base that does not fit 32 bits.
  struct Case {
    uint64_t address;
    size_t size;
  } out_of_range[] = {{0xffffffff, 1}, {0xfffffff0, 0x20}, {0x100000000, 1}};
  for (const Case& c : out_of_range) {
    test::LogCapture log;
    // Taken before the call, so an equal count afterwards shows that no read reached the memory.
    const int reads = memory.read_count();
    EXPECT_FALSE(range32.Read(c.address, c.size, bytes)) << std::hex << c.address;
    EXPECT_EQ(memory.read_count(), reads);
    EXPECT_TRUE(log.Contains("read out of range")) << log.Text();
  }

  std::string text;
  EXPECT_TRUE(range32.ReadCStringSizeLimited(0xfffff000, 4, &text));
  EXPECT_EQ(text, "top");
  // The end, 0x100000000, is one past the window's end at 0xffffffff.
  EXPECT_FALSE(range32.ReadCStringSizeLimited(0xfffffff0, 0x10, &text));

  ProcessMemoryRange range64;
  ASSERT_TRUE(range64.Initialize(&memory, true));
  EXPECT_TRUE(range64.Read(0xfffff000, 3, bytes));
  EXPECT_FALSE(range64.Read(0xffffffffffffffff, 1, bytes));
}

TEST(ProcessMemoryRangeTest, RestrictOnlyNarrows) {
  test::FakeProcessMemory memory;
  memory.WriteString(0x10000, "0123456789");
  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(&memory, true));
  ASSERT_TRUE(range.RestrictRange(0x10000, 8));

  test::LogCapture log;
  // One byte more than the current window, from the same base. The old base and size must survive
  // the refusal.
  EXPECT_FALSE(range.RestrictRange(0x10000, 9));
  EXPECT_TRUE(log.Contains("invalid range"));
  EXPECT_EQ(range.Base(), 0x10000u);
  EXPECT_EQ(range.Size(), 8u);

  char bytes[9];
  // 0x10004 + 4 ends exactly at the window's end, 0x10008; five bytes would cross it.
  EXPECT_TRUE(range.Read(0x10004, 4, bytes));
  EXPECT_FALSE(range.Read(0x10004, 5, bytes));

  ProcessMemoryRange copy;
  ASSERT_TRUE(copy.Initialize(range));
  EXPECT_EQ(copy.Base(), 0x10000u);
  EXPECT_EQ(copy.Size(), 8u);
  // The copy takes over the narrowed window, so starting one byte before its base fails.
  EXPECT_FALSE(copy.Read(0xffff, 2, bytes));
}

}  // namespace
}  // namespace kestrel
