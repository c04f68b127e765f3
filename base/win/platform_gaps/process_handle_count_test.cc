/*
 * Tests the handle count twice: against the live process, and against hand-built handle tables
 * that need no system call.
 */
#include "base/win/platform_gaps/process_handle_count.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/win/scoped_handle.h"

namespace base::win {
namespace {

TEST(ProcessHandleCountTest, CountsTheProcessOwnHandles) {
  const std::optional<DWORD> before =
      ProcessHandleCount(GetCurrentProcess(), GetCurrentProcessId());
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 0u);
  std::vector<ScopedHandle> events;
  // The vector keeps all 16 events open until the test ends, so the second count must include
  // them.
  for (int i = 0; i < 16; ++i) events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::optional<DWORD> after = ProcessHandleCount(GetCurrentProcess(), GetCurrentProcessId());
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + 16);
}

TEST(ProcessHandleCountTest, TableEntriesByOwner) {
  // Builds a 16-byte header and 40-byte entries with the owner at offset 8. The claimed count is
  // separate, so it can disagree with the real one.
  auto table = [](uint64_t claimed, std::vector<uint64_t> owners) {
    std::vector<uint8_t> bytes(16 + owners.size() * 40);
    std::memcpy(bytes.data(), &claimed, 8);
    for (size_t i = 0; i < owners.size(); ++i) std::memcpy(&bytes[16 + i * 40 + 8], &owners[i], 8);
    return bytes;
  };
  // 0x10007 matches 7 in its low 16 bits only; comparing truncated ids would give 3.
  EXPECT_EQ(CountHandlesInTable(table(4, {7, 8, 7, 0x10007}), 7), 2u);
  EXPECT_EQ(CountHandlesInTable(table(0, {}), 7), 0u);
  // More entries claimed than the buffer holds.
  EXPECT_FALSE(CountHandlesInTable(table(3, {7, 7}), 7));
  EXPECT_FALSE(CountHandlesInTable(std::vector<uint8_t>(8), 7));
}

}  // namespace
}  // namespace base::win
