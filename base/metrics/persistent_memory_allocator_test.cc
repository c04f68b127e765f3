/*
 * Tests the allocator against raw bytes: the fixture owns a zeroed buffer, Create builds a segment
 * in it, and Reopen attaches a second allocator to the same bytes as another process would. Word
 * and SetWord read and damage header fields by byte offset, past the allocator's own checks. The
 * cases cover layout, block placement, the queue, damaged input and concurrent writers.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;

// The offset is in bytes from the segment start, so a block's reference plus 4, 8 or 12 addresses
// its cookie, type or next.
uint32_t Word(const std::vector<uint64_t>& memory, size_t offset) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(memory.data()) + offset, 4);
  return value;
}

void SetWord(std::vector<uint64_t>& memory, size_t offset, uint32_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(memory.data()) + offset, &value, 4);
}

// Zeroed, 8-aligned memory for one segment.
class SegmentTest : public testing::Test {
 protected:
  // Refills the buffer, so an allocator from an earlier call must not be used afterwards. The size
  // should be a multiple of 8.
  std::unique_ptr<PersistentMemoryAllocator> Create(size_t size, size_t page_size,
                                                    std::string_view name = "") {
    memory_.assign(size / 8, 0);
    return std::make_unique<PersistentMemoryAllocator>(memory_.data(), size, page_size, 0x1234,
                                                       name, PersistentMemoryAllocator::kReadWrite);
  }
  // Passes page size 0 and the full buffer length, leaving the stored header to supply the real
  // geometry.
  std::unique_ptr<PersistentMemoryAllocator> Reopen(PersistentMemoryAllocator::AccessMode mode) {
    return std::make_unique<PersistentMemoryAllocator>(memory_.data(), memory_.size() * 8, 0, 0, "",
                                                       mode);
  }

  // The allocators only point into this buffer, so it must not be resized while one is in use.
  std::vector<uint64_t> memory_;
};

TEST_F(SegmentTest, FreshNamedSegmentHasItsHeaderAndNameBlockFirst) {
  auto segment = Create(8192, 4096, "TestSegment");
  EXPECT_EQ(Word(memory_, 0), 0x408305DCu);
  EXPECT_EQ(Word(memory_, 4), 8192u);
  EXPECT_EQ(Word(memory_, 8), 4096u);
  EXPECT_EQ(Word(memory_, 12), 3u);
  // The low half of the 64-bit id.
  EXPECT_EQ(Word(memory_, 16), 0x1234u);
  EXPECT_EQ(Word(memory_, 24), 64u);  // name block
  // The state is a single byte, so the three padding bytes after it are masked off.
  EXPECT_EQ(Word(memory_, 32) & 0xFF, 1u);
  EXPECT_EQ(Word(memory_, 44), 48u);  // empty queue
  // From here to offset 60 is the queue head: its size, its cookie, and a next that points to
  // itself.
  EXPECT_EQ(Word(memory_, 48), 16u);
  EXPECT_EQ(Word(memory_, 52), 1u);
  EXPECT_EQ(Word(memory_, 60), 48u);
  // "TestSegment" + NUL = 12 bytes: a 32-byte block.
  EXPECT_EQ(Word(memory_, 64), 32u);
  EXPECT_EQ(Word(memory_, 68), 0xC8799269u);
  // The free pointer moved from 64 past the 32-byte name block.
  EXPECT_EQ(Word(memory_, 40), 96u);
  EXPECT_EQ(segment->Name(), "TestSegment");
  EXPECT_EQ(Reopen(PersistentMemoryAllocator::kReadOnly)->Name(), "TestSegment");
}

// The requests share one segment. The small ones fill 80 bytes, so the final 4080 finds too little
// left in the first page and takes the whole second one.
TEST_F(SegmentTest, BlockSizesAndRefusedRequests) {
  auto segment = Create(1 << 16, 4096);
  struct Case {
    size_t request;
    uint32_t block_size;  // 0: refused
  } cases[] = {
      {1, 24},   {8, 24},         {9, 32},           {0, 0},
      {4081, 0}, {0x3FFFFFF1, 0}, {SIZE_MAX - 8, 0}, {4080, 4096},
  };
  for (const Case& c : cases) {
    const Reference ref = segment->Allocate(c.request, 7);
    // A refusal must leave the segment usable, which the following cases and the last check
    // confirm.
    if (c.block_size == 0) {
      EXPECT_EQ(ref, 0u) << c.request;
      continue;
    }
    ASSERT_NE(ref, 0u) << c.request;
    EXPECT_EQ(Word(memory_, ref), c.block_size) << c.request;
    EXPECT_EQ(segment->GetAllocSize(ref), c.block_size - 16u);
    EXPECT_EQ(segment->GetType(ref), 7u);
  }
  EXPECT_FALSE(segment->IsCorrupt());
}

// Follows the free pointer across two page ends, one too short for the request and one only
// slightly too long.
TEST_F(SegmentTest, PageEndsAreWastedOrAbsorbed) {
  auto segment = Create(16384, 4096);
  // Leave 104 bytes in the first page; a 200-byte block must go to the next.
  ASSERT_EQ(segment->Allocate(4096 - 64 - 104 - 16, 1), 64u);
  // The block takes 4096 - 64 - 104 = 3928 bytes, and 64 + 3928 = 3992.
  EXPECT_EQ(segment->used(), 3992u);
  const Reference moved = segment->Allocate(200 - 16, 2);
  EXPECT_EQ(moved, 4096u);
  EXPECT_EQ(Word(memory_, 3992), 104u);
  EXPECT_EQ(Word(memory_, 3996), 0x4B594F52u);
  // Type 0 matches any type, so it is the wasted cookie that makes this null.
  EXPECT_EQ(segment->GetBlockData(3992, 0, 0), nullptr);
  // Leave 120 bytes in the second page; a 104-byte block takes all of them.
  ASSERT_NE(segment->Allocate(4096 - 200 - 120 - 16, 3), 0u);
  // The second page is used up to 8072. Splitting its last 120 bytes would leave 16, below the
  // minimum of 24.
  const Reference absorbing = segment->Allocate(104 - 16, 4);
  EXPECT_EQ(absorbing, 8192u - 120u);
  EXPECT_EQ(Word(memory_, absorbing), 120u);
  EXPECT_EQ(segment->used(), 8192u);
}

TEST_F(SegmentTest, FullSegmentSetsItsFlagAndRefuses) {
  // Page size 0 makes all 256 bytes one page, so only the segment's end limits the requests.
  auto segment = Create(256, 0);
  EXPECT_NE(segment->Allocate(100, 1), 0u);
  EXPECT_FALSE(segment->IsFull());
  // Each request needs 120 bytes. The first ends at 184, and 184 + 120 = 304 passes the end.
  EXPECT_EQ(segment->Allocate(100, 1), 0u);
  EXPECT_TRUE(segment->IsFull());
  EXPECT_EQ(Word(memory_, 36) & 2, 2u);
  EXPECT_FALSE(segment->IsCorrupt());
}

TEST_F(SegmentTest, IterationFollowsQueueOrderAcrossReopening) {
  auto segment = Create(8192, 0);
  std::vector<Reference> queued;
  for (uint32_t type = 1; type <= 4; ++type) {
    const Reference ref = segment->Allocate(8, type);
    segment->Allocate(8, 99);  // never queued
    queued.push_back(ref);
  }
  // Queue order differs from allocation order on purpose, and the repeated queued[0] must change
  // nothing.
  for (Reference ref : {queued[2], queued[0], queued[3], queued[1], queued[0]}) {
    segment->MakeIterable(ref);
  }
  auto reader = Reopen(PersistentMemoryAllocator::kReadOnly);
  EXPECT_FALSE(reader->IsCorrupt());
  PersistentMemoryAllocator::Iterator iterator(reader.get());
  std::vector<Reference> seen;
  uint32_t type = 0;
  for (Reference ref = iterator.GetNext(&type); ref; ref = iterator.GetNext(&type)) {
    seen.push_back(ref);
    EXPECT_EQ(type, reader->GetType(ref));
  }
  EXPECT_EQ(seen, (std::vector<Reference>{queued[2], queued[0], queued[3], queued[1]}));
  PersistentMemoryAllocator::Iterator typed(reader.get());
  EXPECT_EQ(typed.GetNextOfType(4), queued[3]);
  // The first call already passed the only record of type 4, so this one runs to the end.
  EXPECT_EQ(typed.GetNextOfType(4), 0u);
  // Resuming after a record and appending after the end both continue.
  PersistentMemoryAllocator::Iterator resumed(segment.get(), queued[3]);
  EXPECT_EQ(resumed.GetNext(&type), queued[1]);
  EXPECT_EQ(resumed.GetNext(&type), 0u);
  const Reference late = segment->Allocate(8, 5);
  segment->MakeIterable(late);
  // Reaching the end left the iterator on queued[1], so the new link is found without a reset.
  EXPECT_EQ(resumed.GetNext(&type), late);
}

// The three blocks end at 136, and 136 / 24 allows 5 records. The sixth step is taken as a loop,
// well before the test's own limit of 10000.
TEST_F(SegmentTest, QueueLoopEndsIterationAsCorrupt) {
  auto segment = Create(8192, 0);
  std::vector<Reference> refs;
  for (int i = 0; i < 3; ++i) {
    refs.push_back(segment->Allocate(8, 1));
    segment->MakeIterable(refs.back());
  }
  SetWord(memory_, refs[2] + 12, refs[0]);  // the last block points back
  PersistentMemoryAllocator::Iterator iterator(segment.get());
  size_t count = 0;
  while (iterator.GetNext(nullptr) && count < 10000) ++count;
  EXPECT_LT(count, 10000u);
  EXPECT_TRUE(segment->IsCorrupt());
  // The damage is recorded in the shared flags, which is how the read-only allocator below learns
  // of it.
  EXPECT_EQ(Word(memory_, 36) & 1, 1u);
  EXPECT_EQ(segment->Allocate(8, 1), 0u);
  EXPECT_TRUE(Reopen(PersistentMemoryAllocator::kReadOnly)->IsCorrupt());
}

// Appending to a queue that loops (a damaged file reopened for writing) ends
// too, and marks the segment corrupt.
TEST_F(SegmentTest, QueueLoopEndsAppendingAsCorrupt) {
  // Three queued blocks and one spare take the references 64, 88, 112 and 136.
  auto segment = Create(8192, 0);
  std::vector<Reference> refs;
  for (int i = 0; i < 3; ++i) {
    refs.push_back(segment->Allocate(8, 1));
    segment->MakeIterable(refs.back());
  }
  const Reference last = segment->Allocate(8, 1);
  ASSERT_NE(last, 0u);
  SetWord(memory_, refs[2] + 12, refs[0]);
  // The tail is 112, whose next is now 64, so no block ends the queue. The walk goes round until
  // it exceeds 8192 / 16 = 512 steps.
  segment->MakeIterable(last);
  EXPECT_TRUE(segment->IsCorrupt());
}

// References and sizes near 2^32 must not wrap in the bounds checks.
TEST_F(SegmentTest, BoundsChecksDoNotWrap) {
  auto segment = Create(8192, 0);
  const Reference ref = segment->Allocate(16, 1);
  EXPECT_EQ(segment->GetBlockData(0xFFFFFFF0u, 0, 32), nullptr);
  // Adding the 16-byte header to this size would wrap to 7.
  EXPECT_EQ(segment->GetBlockData(ref, 0, SIZE_MAX - 8), nullptr);
  EXPECT_EQ(segment->GetBlockData(ref, 0, 0xFFFFFFF8u), nullptr);
  // Impossible arguments are the caller's mistake and must not mark the segment.
  EXPECT_FALSE(segment->IsCorrupt());
  // A block whose size runs past the end of the segment is damage.
  SetWord(memory_, ref, 0xFFFFFFF0u);
  // The stored size is large enough for the request, so it is the overrun of the segment that gets
  // caught.
  EXPECT_EQ(segment->GetBlockData(ref, 0, 16), nullptr);
  EXPECT_TRUE(segment->IsCorrupt());
}

TEST_F(SegmentTest, FreePointerNearTheEndOfTheAddressSpaceIsFullNotAWrap) {
  auto segment = Create(8192, 0);
  // Offset 40 is the free pointer. Adding a 24-byte block in 32 bits would wrap to 16 and look
  // like free space.
  SetWord(memory_, 40, 0xFFFFFFF8u);
  EXPECT_EQ(segment->Allocate(8, 1), 0u);
  EXPECT_TRUE(segment->IsFull());
}

TEST_F(SegmentTest, ChangeTypeChecksTheOldTypeAndClearsOnRequest) {
  auto segment = Create(8192, 0);
  const Reference ref = segment->Allocate(16, 10);
  std::memset(segment->GetBlockData(ref, 10, 16), 0xAB, 16);
  // The block has type 10, so a change from 12 must fail and leave it alone.
  EXPECT_FALSE(segment->ChangeType(ref, 11, 12, false));
  EXPECT_TRUE(segment->ChangeType(ref, 11, 10, false));
  // Without clear, the data survives the change of type.
  EXPECT_EQ(Word(memory_, ref + 16), 0xABABABABu);
  EXPECT_TRUE(segment->ChangeType(ref, 12, 11, true));
  EXPECT_EQ(segment->GetType(ref), 12u);
  EXPECT_EQ(Word(memory_, ref + 16), 0u);
  // The last of the four data words, showing that the clearing reaches the end of the block.
  EXPECT_EQ(Word(memory_, ref + 28), 0u);
  // Here the target is the intermediate type itself, so the change ends after the first exchange
  // and the clearing.
  EXPECT_TRUE(segment->ChangeType(ref, PersistentMemoryAllocator::kTypeIdTransitioning, 12, true));
  EXPECT_EQ(segment->GetType(ref), 0xFFFFFFFFu);
  EXPECT_EQ(segment->GetAsReference(segment->GetBlockData(ref, 0, 0), 0xFFFFFFFFu), ref);
  // The pointer is right but the type is not, so no reference comes back.
  EXPECT_EQ(segment->GetAsReference(segment->GetBlockData(ref, 0, 0), 12), 0u);
}

TEST_F(SegmentTest, DamagedHeadersAreCorrupt) {
  struct Case {
    size_t offset;
    uint32_t value;
  } cases[] = {
      {12, 4},  // unknown version
      {4, 0},   // no size
      {40, 0},  // no free pointer
      {44, 0},  // no tail
      {60, 0},  // queue head without next
  };
  for (const Case& c : cases) {
    // The returned allocator is destroyed at once, but the segment remains in memory_ for the
    // damage and the reopening.
    Create(8192, 0, "x");
    SetWord(memory_, c.offset, c.value);
    EXPECT_TRUE(Reopen(PersistentMemoryAllocator::kReadWrite)->IsCorrupt()) << c.offset;
  }
  // Leftovers without a cookie are not taken for a blank segment.
  memory_.assign(1024, 0);
  // A free pointer without a cookie: the blank check covers the whole header, so one nonzero word
  // is enough.
  SetWord(memory_, 40, 64);
  EXPECT_TRUE(Reopen(PersistentMemoryAllocator::kReadWrite)->IsCorrupt());
  memory_.assign(1024, 0);
  // The memory is entirely blank, but a read-only allocator can't initialise it.
  EXPECT_TRUE(Reopen(PersistentMemoryAllocator::kReadOnly)->IsCorrupt());
}

TEST_F(SegmentTest, StoredGeometryWinsWhenSmaller) {
  Create(8192, 4096);
  // The vector counts 8-byte words, so the buffer is now 32768 bytes. It may move, which is fine
  // because no allocator is alive.
  memory_.resize(4096);  // the same segment in more memory
  auto reopened = Reopen(PersistentMemoryAllocator::kReadWrite);
  EXPECT_FALSE(reopened->IsCorrupt());
  EXPECT_EQ(reopened->size(), 8192u);
  // This needs 4088 bytes and the first 4096-byte page has only 4032 left. Were the segment
  // treated as one page, the block would land at 64.
  const Reference ref = reopened->Allocate(4070, 1);
  EXPECT_EQ(ref, 4096u);  // the stored page size still holds
}

TEST(PersistentMemoryAllocatorTest, AcceptableMemory) {
  // Sixteen bytes are enough, although sizes up to 1 GiB are claimed, because the function looks
  // at the address and never reads through it.
  alignas(8) static uint8_t memory[16];
  struct Case {
    const void* base;
    size_t size, page_size;
    bool readonly, acceptable;
  } cases[] = {
      {memory, 64, 0, false, true},
      {memory, 1u << 30, 0, false, true},
      {memory, (1u << 30) + 8, 0, false, false},
      {memory, 56, 0, false, false},
      {nullptr, 64, 0, false, false},
      {memory + 4, 64, 0, false, false},
      {memory, 68, 0, false, false},
      {memory, 68, 0, true, true},
      {memory, 8192, 4096, false, true},
      {memory, 8192 + 8, 4096, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        PersistentMemoryAllocator::IsMemoryAcceptable(c.base, c.size, c.page_size, c.readonly),
        c.acceptable)
        << c.size << " " << c.page_size;
  }
}

// The address is off by 4, so the constructor's check fails before the header is touched. The
// pattern matches the text of the failed condition.
TEST(PersistentMemoryAllocatorDeathTest, UnacceptableMemoryIsFatal) {
  alignas(8) static uint8_t memory[128];
  EXPECT_DEATH(
      PersistentMemoryAllocator(memory + 4, 64, 0, 0, "", PersistentMemoryAllocator::kReadWrite),
      "Check failed: IsMemoryAcceptable\\(memory.base, size, page_size, readonly\\)");
}

TEST_F(SegmentTest, ConcurrentWritersGetDistinctBlocksAndAllAreQueuedOnce) {
  // The 2000 blocks of 24 to 56 bytes take about 80000 bytes, so a null reference can't be due to
  // lack of space.
  auto segment = Create(1 << 20, 4096);
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<Reference>> refs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Reference ref = segment->Allocate(8 + (i % 5) * 8, 1 + t);
        if (ref) segment->MakeIterable(ref);
        // Each thread appends to its own list, and the outer vector is already at full size, so no
        // lock is needed.
        refs[t].push_back(ref);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Reference> all;
  for (auto& list : refs) {
    for (Reference ref : list) {
      ASSERT_NE(ref, 0u);
      all.insert(ref);
    }
  }
  // The set drops duplicates, so a smaller count would mean that two threads received the same
  // block.
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  PersistentMemoryAllocator::Iterator iterator(segment.get());
  std::set<Reference> seen;
  for (Reference ref = iterator.GetNext(nullptr); ref; ref = iterator.GetNext(nullptr)) {
    // A failed insert would mean that a block is linked twice; comparing the sets afterwards shows
    // that none was lost.
    EXPECT_TRUE(seen.insert(ref).second);
  }
  EXPECT_EQ(seen, all);
  EXPECT_FALSE(segment->IsCorrupt());
}

}  // namespace
}  // namespace base
