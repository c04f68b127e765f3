/*
 * Runs the loader-list reader against a fake PEB in fake memory, and the memory-map functions
 * against hand-written regions, so no real target process is needed. The typed tests repeat each
 * case for the 32-bit and 64-bit layouts and take their offsets from the traits. Damaged lists are
 * made by redirecting links after the modules are added. Besides the number of modules, those
 * tests check the log text, which tells which of the stop conditions ended the walk.
 */
#include "kestrel/snapshot/win/process_info.h"

#include <chrono>

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/snapshot/win/memory_map.h"
#include "kestrel/snapshot/win/test/fake_peb.h"

namespace kestrel {
namespace {

template <typename Traits>
class ProcessDataTest : public testing::Test {};
using Layouts = testing::Types<Traits32, Traits64>;
TYPED_TEST_SUITE(ProcessDataTest, Layouts);

TYPED_TEST(ProcessDataTest, ReadsCommandLineAndModulesInLoadOrder) {
  test::FakeProcessMemory memory;
  test::FakePeb<TypeParam> peb(&memory);
  peb.SetCommandLine(L"C:\\app\\fake.exe --x");
  peb.AddModule(L"C:\\app\\fake.exe", 0x400000, 0x5000, 111);
  peb.AddModule(L"C:\\windows\\system32\\ntdll.dll", 0x7ff00000, 0x20000, 222);
  // The entry's address is kept so that the buffer pointer of its name can be redirected below,
  // while the length stays as it was and the read is really attempted.
  const WinVMAddress third = peb.AddModule(L"C:\\app\\lib.dll", 0x10000000, 0x3000, 333);
  // A name that cannot be read is listed as "???".
  peb.WritePointer(third + TypeParam::kLdrEntryFullDllName + TypeParam::kUnicodeStringBuffer,
                   0x7770000);

  std::wstring command_line;
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(ReadProcessData<TypeParam>(memory, peb.kPeb, &command_line, &modules));
  EXPECT_EQ(command_line, L"C:\\app\\fake.exe --x");
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].name, L"C:\\app\\fake.exe");
  EXPECT_EQ(modules[0].dll_base, 0x400000u);
  EXPECT_EQ(modules[0].size, 0x5000u);
  EXPECT_EQ(modules[0].timestamp, 111u);
  EXPECT_EQ(modules[1].name, L"C:\\windows\\system32\\ntdll.dll");
  // The entry after the failed name read is still complete, as the timestamp 333 shows.
  EXPECT_EQ(modules[2].name, L"???");
  EXPECT_EQ(modules[2].timestamp, 333u);
}

// Six modules are linked, then one forward link is bent before the last entry is reached. Bending
// entry 3 back to 0 lists 0, 1, 2, 3 and then meets 0 again: 4 modules. Entry 1 pointing to itself
// gives 0 and 1: 2 modules. Entry 2 leading to unmapped memory gives 0, 1, 2 and a failed read: 3
// modules.
TYPED_TEST(ProcessDataTest, CorruptLoaderListsEndInBoundedTime) {
  struct Case {
    const char* what;
    size_t from;
    int to;  // entry index, or -1 for an unreadable address
    size_t expected_modules;
    const char* log;
  } cases[] = {
      {"cycle back to the first entry", 3, 0, 4, "loader list revisits entry"},
      {"self loop", 1, 1, 2, "loader list revisits entry"},
      {"into unmapped memory", 2, -1, 3, "ReadProcessMemory LDR_DATA_TABLE_ENTRY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeProcessMemory memory;
    test::FakePeb<TypeParam> peb(&memory);
    for (int i = 0; i < 6; ++i) {
      peb.AddModule(L"C:\\m" + std::to_wstring(i) + L".dll", 0x1000000 * (i + 1), 0x1000, i);
    }
    if (c.to >= 0) {
      peb.SetForwardLink(0, c.from, peb.entries()[c.to]);
    } else {
      // The forward link is the first field of an entry, so writing at the entry's own address
      // replaces it.
      peb.WritePointer(peb.entries()[c.from], 0x7770000);
    }
    test::LogCapture log;
    std::wstring command_line;
    std::vector<ProcessInfo::Module> modules;
    const auto start = std::chrono::steady_clock::now();
    // The call succeeds even though the list is broken: the modules gathered so far are kept.
    ASSERT_TRUE(ReadProcessData<TypeParam>(memory, peb.kPeb, &command_line, &modules));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(modules.size(), c.expected_modules);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TYPED_TEST(ProcessDataTest, AnEndlessListStopsAtTheCap) {
  // Every entry leads to a fresh one: no revisit, no head, no back link.
  test::FakeProcessMemory memory;
  test::FakePeb<TypeParam> peb(&memory);
  peb.AddModule(L"C:\\first.exe", 0x400000, 0x1000, 0);
  const WinVMAddress chain = 0x1000000;
  peb.SetForwardLink(0, 0, chain);
  // This is the head's back link, which ReadProcessData takes as the last entry. The chain ends
  // near 0x1100100, so 0x5550000 never matches. Were it still the first entry's address, the walk
  // would stop after one module.
  peb.WritePointer(peb.ListHead(0) + TypeParam::kPointerSize, 0x5550000);
  constexpr size_t kEntrySize = 0x100;
  // Builds 4097 chained entries, more than the walk can use: the first module and 4095 of these
  // reach the cap of 4096. The next one is mapped too, so the cap and not a failed read ends the
  // walk.
  for (size_t i = 0; i <= ProcessInfo::kMaxModules; ++i) {
    peb.WritePointer(chain + i * kEntrySize, chain + (i + 1) * kEntrySize);
    memory.Map(chain + i * kEntrySize, TypeParam::kLdrEntrySize);
  }
  test::LogCapture log;
  std::wstring command_line;
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(ReadProcessData<TypeParam>(memory, peb.kPeb, &command_line, &modules));
  EXPECT_EQ(modules.size(), ProcessInfo::kMaxModules);
  EXPECT_TRUE(log.Contains("loader list longer than")) << log.Text();
}

// 0x100000000 is the first address that does not fit in 32 bits. Nothing is mapped, so the
// expected message also shows that the range check comes before the first read.
TEST(ProcessDataTest32, PebAbove4GiBFails) {
  test::FakeProcessMemory memory;
  test::LogCapture log;
  std::wstring command_line;
  std::vector<ProcessInfo::Module> modules;
  EXPECT_FALSE(ReadProcessData<Traits32>(memory, 0x100000000, &command_line, &modules));
  EXPECT_TRUE(log.Contains("peb address 0x100000000 out of range")) << log.Text();
}

// Makes each region an allocation of its own; the fields not set here stay zero.
MEMORY_BASIC_INFORMATION64 AllocatedRegion(uint64_t base, uint64_t size, DWORD state,
                                           DWORD protect) {
  MEMORY_BASIC_INFORMATION64 info = {};
  info.BaseAddress = base;
  info.AllocationBase = base;
  info.RegionSize = size;
  info.State = state;
  info.Protect = protect;
  return info;
}

// The third region runs from 0xffff0000 to 0x100010000 and so crosses 4 GiB; the fourth starts
// above it. A 64-bit walk lists all four, a 32-bit walk keeps the crossing one and stops before
// the fourth.
TEST(MemoryMapTest, WalkEndsAtTheEndOfTheSpaceOrAbove4GiBFor32Bit) {
  std::vector<MEMORY_BASIC_INFORMATION64> map = {
      AllocatedRegion(0, 0x10000, MEM_FREE, PAGE_NOACCESS),
      AllocatedRegion(0x10000, 0xfffe0000, MEM_COMMIT, PAGE_READWRITE),
      AllocatedRegion(0xffff0000, 0x20000, MEM_COMMIT, PAGE_READONLY),
      AllocatedRegion(0x100010000, 0x10000, MEM_COMMIT, PAGE_READONLY),
  };
  // Past the last region this fails with ERROR_INVALID_PARAMETER, as VirtualQueryEx does beyond
  // the address space, and the walk takes that as its normal end.
  auto query = [&](WinVMAddress address, MEMORY_BASIC_INFORMATION64* info, DWORD* error) {
    for (const auto& region : map) {
      if (address >= region.BaseAddress && address < region.BaseAddress + region.RegionSize) {
        *info = region;
        return true;
      }
    }
    *error = ERROR_INVALID_PARAMETER;
    return false;
  };
  std::vector<MEMORY_BASIC_INFORMATION64> out;
  ASSERT_TRUE(ReadMemoryInfo(query, true, &out));
  EXPECT_EQ(out.size(), 4u);
  ASSERT_TRUE(ReadMemoryInfo(query, false, &out));
  // The same vector is used again, so 3 rather than 7 shows that earlier contents are replaced.
  EXPECT_EQ(out.size(), 3u);

  test::LogCapture log;
  // A different error code is a real failure, not the end of the space.
  auto failing = [](WinVMAddress, MEMORY_BASIC_INFORMATION64*, DWORD* error) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  };
  EXPECT_FALSE(ReadMemoryInfo(failing, true, &out));
  EXPECT_TRUE(log.Contains("VirtualQueryEx")) << log.Text();
  // A region of size zero would never move the walk forward, so it has to be reported as an error.
  auto empty = [](WinVMAddress, MEMORY_BASIC_INFORMATION64* info, DWORD*) {
    *info = {};
    return true;
  };
  EXPECT_FALSE(ReadMemoryInfo(empty, true, &out));
  EXPECT_TRUE(log.Contains("RegionSize == 0")) << log.Text();
}

// Guarded, reserved and no-access regions at 0x12000 to 0x15000 count as unreadable. Asking for
// 0x7000 bytes from 0x10000 therefore gives two ranges: the first two regions merged, and the one
// at 0x15000. A range inside that hole, or beyond the map, gives none.
TEST(MemoryMapTest, ReadableRangesClipDropAndMerge) {
  const std::vector<MEMORY_BASIC_INFORMATION64> map = {
      AllocatedRegion(0x10000, 0x1000, MEM_COMMIT, PAGE_READWRITE),
      AllocatedRegion(0x11000, 0x1000, MEM_COMMIT, PAGE_READONLY),  // touches: merged
      AllocatedRegion(0x12000, 0x1000, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD),
      AllocatedRegion(0x13000, 0x1000, MEM_RESERVE, PAGE_READWRITE),
      AllocatedRegion(0x14000, 0x1000, MEM_COMMIT, PAGE_NOACCESS),
      AllocatedRegion(0x15000, 0x2000, MEM_COMMIT, PAGE_EXECUTE_READ),
  };
  struct Case {
    uint64_t base, size;
    std::vector<AddressRange> expected;
  } cases[] = {
      {0x10800, 0x1000, {{0x10800, 0x1000}}},
      {0x10000, 0x7000, {{0x10000, 0x2000}, {0x15000, 0x2000}}},
      {0x12000, 0x3000, {}},
      {0x15800, 0x100, {{0x15800, 0x100}}},
      {0x20000, 0x100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetReadableRangesOfMemoryMap(CheckedAddressRange(true, c.base, c.size), map),
              c.expected)
        << std::hex << c.base;
  }
}

}  // namespace
}  // namespace kestrel
