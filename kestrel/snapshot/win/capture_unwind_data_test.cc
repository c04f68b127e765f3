/*
 * Checks which ranges of a module's unwind data are collected for given addresses. SetUp writes a
 * small module image into fake memory, with a function table at kDirectory and plain, chained,
 * redirected and broken unwind records behind it. RangesFor runs a new collector over that image,
 * so neither ranges nor a table already read carry over from one case to the next.
 */
#include "kestrel/snapshot/win/capture_unwind_data.h"

#include <cstring>

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/fake_process_memory.h"

namespace kestrel {
namespace {

constexpr WinVMAddress kBase = 0x10000000;
constexpr WinVMSize kModuleSize = 0x10000;
constexpr uint32_t kDirectory = 0x8000;

// A module whose function table names unwind data of every kind a walk
// follows, and some that no reader should.
class UnwindDataTest : public testing::Test {
 protected:
  void SetUp() override {
    memory_.Map(kBase, kModuleSize);
    Function(0x1000, 0x1100, 0x9000);  // plain, two codes
    Info(0x9000, 0, {0x0432, 0x0100});
    Function(0x1100, 0x1200, 0x9010);  // chained to a parent
    Info(0x9010, 4, {0x0432});
    // The single code is padded to two, so the parent entry follows 4 bytes of header and 4 of
    // codes.
    Entry(0x9010 + 8, 0x0F00, 0x1000, 0x9040);
    Info(0x9040, 0, {});
    Function(0x1200, 0x1300, 0x9101);  // odd: another entry's data
    Entry(0x9100, 0x1000, 0x1100, 0x9000);
    Function(0x1300, 0x1400, 0x9080);  // with a handler
    Info(0x9080, 1, {0x0432});
    Function(0x1400, 0x1500, kModuleSize - 8);  // codes run out of the image
    Info(kModuleSize - 8, 0, std::vector<uint16_t>(200, 0x0432));
    Function(0x1500, 0x1600, 0x90C0);  // chained to itself
    Info(0x90C0, 4, {});
    Entry(0x90C0 + 4, 0x1500, 0x1600, 0x90C0);
    Function(0x1700, 0x1800, 0x20000);  // data outside the image
  }

  void Entry(uint32_t rva, uint32_t begin, uint32_t end, uint32_t unwind) {
    const uint32_t entry[3] = {begin, end, unwind};
    memory_.Write(kBase + rva, entry, sizeof(entry));
  }
  // Appends to the table at kDirectory. Calls must come in order of rising `begin`, because the
  // collector drops an entry that starts before the previous one ends.
  void Function(uint32_t begin, uint32_t end, uint32_t unwind) {
    Entry(kDirectory + 12 * functions_++, begin, end, unwind);
  }
  // The low three bits of the first byte hold version 1 and the flags sit above them, so flag 4
  // gives 0x21. The third byte is the code count before padding.
  void Info(uint32_t rva, uint8_t flags, const std::vector<uint16_t>& codes) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(1 | flags << 3), 0,
                                  static_cast<uint8_t>(codes.size()), 0};
    bytes.resize(4 + 2 * codes.size());
    if (!codes.empty()) memcpy(&bytes[4], codes.data(), 2 * codes.size());
    // The record at kModuleSize - 8 claims 404 bytes, but only 8 fit in the mapped image.
    memory_.Write(kBase + rva, bytes.data(), std::min<size_t>(bytes.size(), kModuleSize - rva));
  }

  // A nonzero `directory_size` replaces the true one of 12 bytes per function.
  std::set<AddressRange> RangesFor(std::vector<uint64_t> addresses, uint32_t directory_size = 0) {
    UnwindDataCollector collector(&memory_, {{kBase, kModuleSize, kDirectory,
                                              directory_size ? directory_size : 12 * functions_}});
    for (uint64_t address : addresses) collector.AddFunctionAt(address);
    return collector.Ranges();
  }

  test::FakeProcessMemory memory_;
  uint32_t functions_ = 0;
};

AddressRange At(uint32_t rva, uint64_t size) { return {kBase + rva, size}; }

TEST_F(UnwindDataTest, EachKindOfUnwindDataIsTakenWhole) {
  struct Case {
    const char* name;
    uint32_t rva;
    std::set<AddressRange> expected;
  };
  // A size is 4 bytes of header, 2 per code after padding to an even count, then 12 for a parent
  // entry or 4 for a handler. The record chained to itself is 4 + 0 + 12 = 16 bytes and is taken
  // once.
  const Case cases[] = {
      {"plain", 0x1000, {At(0x9000, 8)}},
      {"plain, last byte", 0x10FF, {At(0x9000, 8)}},
      {"chained: the parent too", 0x1150, {At(0x9010, 20), At(0x9040, 4)}},
      {"another entry's data: that entry too", 0x1250, {At(0x9100, 12), At(0x9000, 8)}},
      {"the handler's RVA", 0x1300, {At(0x9080, 12)}},
      {"codes running out of the image", 0x1400, {}},
      {"a chain that cycles ends", 0x1500, {At(0x90C0, 16)}},
      {"between functions", 0x1650, {}},
      {"data outside the image", 0x1700, {}},
      {"headers", 0x0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RangesFor({kBase + c.rva}), c.expected) << c.name;
  }
  // One byte below the module, the first byte past it, and null.
  EXPECT_EQ(RangesFor({kBase - 1, kBase + kModuleSize, 0}), std::set<AddressRange>{});
}

TEST_F(UnwindDataTest, StackWordsInsideTheModuleAreFollowed) {
  const uint64_t words[] = {0, kBase + 0x1010, 0xDEADBEEF, kBase + 0x1120, kBase + 0x1010};
  std::vector<uint8_t> stack(sizeof(words) + 3);  // a tail shorter than a word is no word
  memcpy(stack.data(), words, sizeof(words));
  UnwindDataCollector collector(&memory_, {{kBase, kModuleSize, kDirectory, 12 * functions_}});
  // The repeated word adds nothing new, since the ranges form a set.
  collector.AddFunctionsOnStack(stack);
  EXPECT_EQ(collector.Ranges(),
            (std::set<AddressRange>{At(0x9000, 8), At(0x9010, 20), At(0x9040, 4)}));
}

TEST_F(UnwindDataTest, ATableThatLiesGivesNothing) {
  // Past the image, and more entries than any module has.
  EXPECT_EQ(RangesFor({kBase + 0x1000}, kModuleSize), std::set<AddressRange>{});
  // This size means 357913940 entries, over the limit of 1 << 20. The one above means 5461, whose
  // 65532 bytes starting at 0x8000 run past the image end at 0x10000.
  EXPECT_EQ(RangesFor({kBase + 0x1000}, 0xFFFFFFF0), std::set<AddressRange>{});
  // A table that cannot be read.
  memory_.Unmap(kBase + kDirectory, 1);
  // The table is read in one piece, so a hole at its start loses all of it.
  EXPECT_EQ(RangesFor({kBase + 0x1000}), std::set<AddressRange>{});
}

}  // namespace
}  // namespace kestrel
