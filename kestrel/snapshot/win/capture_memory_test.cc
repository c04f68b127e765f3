/*
 * Checks, against fake process memory and a made-up memory map, which address ranges are captured
 * for stack pointers, register values, stack words and the PEB. The fixture describes a heap page,
 * a guard page and the thread's stack, and owns the list and the budget that the capture functions
 * write to; Captured() reduces the list to addresses and sizes for comparison. The PEB tests do
 * without the fixture: they build a fake PEB for each pointer width and look at the ranges handed
 * to a callback.
 */
#include "kestrel/snapshot/win/capture_memory.h"

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/snapshot/win/process_snapshot_win.h"
#include "kestrel/snapshot/win/test/fake_peb.h"

namespace kestrel {
namespace {

MEMORY_BASIC_INFORMATION64 Region(uint64_t base, uint64_t size, DWORD state, DWORD protect) {
  // Fields not set below, such as Type and AllocationBase, stay zero.
  MEMORY_BASIC_INFORMATION64 info = {};
  info.BaseAddress = base;
  info.RegionSize = size;
  info.State = state;
  info.Protect = protect;
  return info;
}

class CaptureMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Heap at 0x100000 (with a guard page at 0x101000), stack at 0x200000.
    info_.InitializeForTesting(true, {Region(0x100000, 0x1000, MEM_COMMIT, PAGE_READWRITE),
                                      Region(0x101000, 0x1000, MEM_COMMIT, PAGE_GUARD | 4),
                                      Region(0x200000, 0x1000, MEM_COMMIT, PAGE_READWRITE)});
    // The guard page is only described in the memory map; no bytes are mapped for it.
    memory_.Map(0x100000, 0x1000);
    memory_.Map(0x200000, 0x1000);
    // These are plain pointers to the fixture's own members. gtest builds a new fixture for each
    // test, so a budget spent or a pointer cleared in one test does not reach the next.
    capture_.memory = &memory_;
    capture_.process_info = &info_;
    capture_.is_64_bit = true;
    capture_.stack_address = 0x200000;
    capture_.stack_size = 0x1000;
    capture_.into = &captured_;
    capture_.budget_remaining = &budget_;
  }

  // Keeps the order of capture, so comparisons check the order as well as the ranges.
  std::vector<AddressRange> Captured() const {
    std::vector<AddressRange> ranges;
    for (const auto& memory : captured_) ranges.push_back({memory->Address(), memory->Size()});
    return ranges;
  }

  test::FakeProcessMemory memory_;
  ProcessInfo info_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> captured_;
  // 1 MiB, enough for 2048 blocks of 512 bytes, so only a test that lowers it runs out.
  uint32_t budget_ = 1 << 20;
  CaptureMemoryContext capture_;
};

// The start is the lower of the page start and the pointer minus 128, rounded down and kept inside
// the region. For 0x3fe00b, subtracting 0x80 gives 0x3fdf8b, which is below the page start
// 0x3fe000 and rounds down to 0x3fdf88. For 0x200040 it gives 0x1fffc0, which is raised to
// 0x200000.
TEST(CapturedStackRangeTest, FromBelowTheStackPointerToTheBase) {
  // A 2 MiB region [0x200000, 0x400000), as Wine reports every stack.
  constexpr uint64_t kLimit = 0x200000, kSize = 0x200000, kBase = kLimit + kSize;
  struct Case {
    const char* what;
    uint64_t sp;
    bool is_64_bit;
    uint64_t start;
  } cases[] = {
      {"pointer late in its page: the page start is lower", 0x3ff800, true, 0x3ff000},
      {"pointer at a page start: 128 bytes below", 0x3fe000, true, 0x3fdf80},
      {"pointer just past a page start: the margin crosses into the page below", 0x3fe010, true,
       0x3fdf90},
      {"unaligned pointer is rounded down to 8", 0x3fe00b, true, 0x3fdf88},
      {"unaligned pointer is rounded down to 4 for a 32-bit target", 0x3fe00e, false, 0x3fdf8c},
      {"pointer near the limit: never below the region", 0x200040, true, kLimit},
      {"pointer at the limit", kLimit, true, kLimit},
      {"pointer on the last word below the base", kBase - 8, true, 0x3ff000},
      {"pointer at the base is outside: whole region", kBase, true, kLimit},
      {"pointer below the region: whole region", kLimit - 8, true, kLimit},
      {"pointer far away (a heap block): whole region", 0x7ff000000000, true, kLimit},
      {"no stack pointer at all: whole region", 0, true, kLimit},
  };
  for (const Case& c : cases) {
    const AddressRange range = CapturedStackRange(kLimit, kSize, c.sp, c.is_64_bit);
    EXPECT_EQ(range.base, c.start) << c.what;
    // Wherever the range starts, it must still end at the stack base.
    EXPECT_EQ(range.base + range.size, kBase) << c.what;
  }
  // A region the reader could not size stays empty.
  const AddressRange empty = CapturedStackRange(kLimit, 0, kLimit, true);
  // No pointer lies inside a region of size zero, so the whole region is kept, and that is empty.
  EXPECT_EQ(empty.size, 0u);
}

// For 0x100f00 the full block would run from 0x100e80 to 0x101080. The guard page starts at
// 0x101000, which leaves 0x180 bytes.
TEST_F(CaptureMemoryTest, AroundValues) {
  struct Case {
    uint64_t value;
    std::vector<AddressRange> expected;
  } cases[] = {
      {0x5000, {}},                     // too low to be a pointer
      {0xffffffffffff0000, {}},         // too high
      {0x100400, {{0x100380, 0x200}}},  // 128 below, 512 long
      {0x100f00, {{0x100e80, 0x180}}},  // cut at the guard page
      {0x200400, {}},                   // inside the thread's own stack
      {0x300000, {}},                   // unmapped
  };
  for (const Case& c : cases) {
    // Only the list is emptied. The budget keeps falling from case to case, but the two blocks
    // captured here take just 0x380 bytes of it.
    captured_.clear();
    CaptureMemoryAroundValue(capture_, c.value);
    EXPECT_EQ(Captured(), c.expected) << std::hex << c.value;
  }
}

TEST_F(CaptureMemoryTest, CodeAroundTheInstructionPointerNeedsNoBudget) {
  // A null budget stops CaptureMemoryAroundValue altogether, so any range found here was captured
  // without asking for budget.
  capture_.budget_remaining = nullptr;
  struct Case {
    uint64_t ip;
    std::vector<AddressRange> expected;
  } cases[] = {
      {0x100400, {{0x100380, 0x100}}},  // 128 bytes on either side
      {0x100fc0, {{0x100f40, 0xc0}}},   // cut at the guard page
      {0x40, {}},                       // no room below
      {0x300000, {}},                   // unmapped
  };
  for (const Case& c : cases) {
    captured_.clear();
    CaptureCodeAroundInstructionPointer(capture_, c.ip);
    EXPECT_EQ(Captured(), c.expected) << std::hex << c.ip;
  }
}

TEST_F(CaptureMemoryTest, BudgetIsSharedAndCanRunOut) {
  // Room for one block of 0x200 bytes and half of another. The second call must bring the unsigned
  // count to 0 instead of wrapping it below zero, and the third finds nothing left, so the list
  // stays at two.
  budget_ = 0x300;
  CaptureMemoryAroundValue(capture_, 0x100400);
  EXPECT_EQ(budget_, 0x100u);
  CaptureMemoryAroundValue(capture_, 0x100800);  // added whole though larger than what is left
  EXPECT_EQ(budget_, 0u);
  CaptureMemoryAroundValue(capture_, 0x100100);
  EXPECT_EQ(captured_.size(), 2u);

  captured_.clear();
  capture_.budget_remaining = nullptr;  // gathering not enabled
  CaptureMemoryAroundValue(capture_, 0x100400);
  EXPECT_TRUE(captured_.empty());
}

TEST_F(CaptureMemoryTest, StackWordsAndRegisters) {
  // The first word yields the block at 0x100380; the second is too low to be a pointer.
  memory_.WriteValue<uint64_t>(0x200010, 0x100400);
  memory_.WriteValue<uint64_t>(0x200018, 0x5000);
  CaptureMemoryPointedToByStack(capture_, 0x200000, 0x1000);
  EXPECT_EQ(Captured(), std::vector<AddressRange>({{0x100380, 0x200}}));

  test::LogCapture log;
  captured_.clear();
  // 0xffc is not a multiple of the 8-byte word, so the whole range is refused, not just its tail.
  CaptureMemoryPointedToByStack(capture_, 0x200000, 0xffc);
  EXPECT_TRUE(captured_.empty());
  EXPECT_TRUE(log.Contains("unaligned range")) << log.Text();

  CPUContextX86_64 registers = {};
  registers.rip = 0x100200;
  registers.rsp = 0x100600;  // not followed
  registers.r15 = 0x100a00;
  CPUContext context;
  context.architecture = kCPUArchitectureX86_64;
  context.x86_64 = &registers;
  captured_.clear();
  CaptureMemoryPointedToByContext(capture_, context);
  // The instruction pointer comes first, then r15. Following rsp would have added a block at
  // 0x100580, and the registers left at zero add nothing.
  EXPECT_EQ(Captured(), std::vector<AddressRange>({{0x100180, 0x200}, {0x100980, 0x200}}));
}

template <typename Traits>
class PebCaptureTest : public testing::Test {};
using Layouts = testing::Types<Traits32, Traits64>;
// Each test below runs once with the 32-bit and once with the 64-bit structure layout.
TYPED_TEST_SUITE(PebCaptureTest, Layouts);

TYPED_TEST(PebCaptureTest, AddsTheLoaderParametersEnvironmentAndLock) {
  test::FakeProcessMemory memory;
  test::FakePeb<TypeParam> peb(&memory);
  peb.AddModule(L"C:\\app.exe", 0x400000, 0x1000, 0);
  peb.AddModule(L"C:\\lib.dll", 0x500000, 0x1000, 0);
  std::set<AddressRange> added;
  // Repeats collapse in the set and empty ranges are dropped, so the test does not depend on how
  // often a range is offered.
  auto add = [&](WinVMAddress address, WinVMSize size) {
    if (size) added.insert({address, size});
  };
  auto read_available = [&](WinVMAddress address, size_t size, void* buffer) -> size_t {
    // A failed read comes back as a negative count, which a bare cast to size_t would turn into a
    // huge one.
    const ssize_t n = memory.ReadUpTo(address, size, buffer);
    return n < 0 ? 0 : static_cast<size_t>(n);
  };
  CapturePebData<TypeParam>(memory, read_available, peb.kPeb, TypeParam::kPebSize, add);

  EXPECT_TRUE(added.count({peb.kPeb, TypeParam::kPebSize}));
  EXPECT_TRUE(added.count({peb.kLdr, TypeParam::kLdrDataSize}));
  EXPECT_TRUE(added.count({peb.kParameters, TypeParam::kProcessParametersSize}));
  EXPECT_TRUE(added.count({peb.kCommandLine, 15 * 2}));
  EXPECT_TRUE(added.count({peb.kEnvironment, 9 * 2}));  // "A=1", "B=2" and the double NUL
  EXPECT_TRUE(added.count({peb.kLoaderLock, TypeParam::kCriticalSectionSize}));
  EXPECT_TRUE(added.count({peb.kLoaderLockDebug, TypeParam::kCriticalSectionDebugSize}));
  // Every list ends before the entry that the head's back link names.
  EXPECT_TRUE(added.count({peb.entries()[0], TypeParam::kLdrEntrySize}));
  // With two modules the back link names entry 1, so the walk takes entry 0 alone.
  EXPECT_FALSE(added.count({peb.entries()[1], TypeParam::kLdrEntrySize}));
  // The first module's path and then its base name, counted in two-byte characters without a
  // terminator: 10 for the path, 7 for app.exe.
  EXPECT_TRUE(added.count({peb.entries()[0] + 0x400, 10 * 2}));
  EXPECT_TRUE(added.count({peb.entries()[0] + 0x800, 7 * 2}));
}

TYPED_TEST(PebCaptureTest, CorruptListsEndInBoundedTime) {
  for (size_t list = 0; list < 3; ++list) {
    test::FakeProcessMemory memory;
    test::FakePeb<TypeParam> peb(&memory);
    for (int i = 0; i < 4; ++i) peb.AddModule(L"C:\\m.dll", 0x400000 * (i + 1), 0x1000, 0);
    // Entry 2 now leads to entry 0, so a walk goes 0, 1, 2, 0 and cannot get to entry 3. Each
    // round spoils one of the three lists and leaves the other two whole.
    peb.SetForwardLink(list, 2, peb.entries()[0]);  // a cycle that never meets the back link
    size_t adds = 0;
    auto add = [&](WinVMAddress, WinVMSize) { ++adds; };
    auto none = [](WinVMAddress, size_t, void*) -> size_t { return 0; };
    test::LogCapture log;
    CapturePebData<TypeParam>(memory, none, peb.kPeb, TypeParam::kPebSize, add);
    EXPECT_LT(adds, 100u);
    EXPECT_TRUE(log.Contains("revisits an entry")) << log.Text();
  }
}

}  // namespace
}  // namespace kestrel
