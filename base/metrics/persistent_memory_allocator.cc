/*
 * Lays a 64-byte header and a run of blocks over one stretch of memory that may be shared or left
 * by an earlier run. The constructor adopts a segment whose cookie is present or fills in a blank
 * one. After that, Allocate claims space, the caller fills the block, MakeIterable links it, and
 * an Iterator follows the links until they return to the queue head. References pass through
 * GetBlock before a block is touched. Damage found on the way goes to SetCorrupt, which stops
 * Allocate and iteration but leaves lookups by reference working.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/shared_memory_access.h"

namespace base {

namespace {

using metrics_internal::Atomic;
using metrics_internal::CompareExchange;
using metrics_internal::Load;

// Bits of the shared flags word. SetFlag adds them and nothing here clears them, so both outlive
// the process that set them.
constexpr uint32_t kFlagCorrupt = 1u << 0;
constexpr uint32_t kFlagFull = 1u << 1;
// A block shorter than this after a split would be useless: take the rest.
constexpr size_t kMinSplitRemainder = 24;

}  // namespace

// Sits in front of the data of each block. All four words must still be zero when Allocate claims
// the space.
struct PersistentMemoryAllocator::BlockHeader {
  // Counts the header and any absorbed page end, not just the requested bytes.
  uint32_t size;
  uint32_t cookie;
  uint32_t type_id;
  // 0 while unqueued, kReferenceQueue for the last queued block, otherwise the reference of the
  // following block.
  uint32_t next;
};

// Other processes read this layout at fixed offsets, so fields can't be moved or resized; the
// asserts in the constructor pin it down.
struct PersistentMemoryAllocator::SharedMetadata {
  uint32_t cookie;
  uint32_t size;
  uint32_t page_size;
  uint32_t version;
  uint64_t id;
  uint32_t name;
  uint32_t padding1;
  uint8_t memory_state;
  uint8_t padding2[3];
  uint32_t flags;
  uint32_t freeptr;
  uint32_t tail;
  // A block without data that heads the queue. It lets the tail refer to a block even when nothing
  // is queued, so appending needs no special case.
  BlockHeader queue;
};

static_assert(PersistentMemoryAllocator::kHeaderSize == 64);

bool PersistentMemoryAllocator::IsMemoryAcceptable(const void* base, size_t size, size_t page_size,
                                                   bool readonly) {
  // The header is accessed as atomic words, one of them 64 bits wide, hence the alignment.
  if (base == nullptr || reinterpret_cast<uintptr_t>(base) % kAllocAlignment != 0) return false;
  if (size < kSegmentMinSize || size > kSegmentMaxSize) return false;
  // Read-only memory may have an odd length, such as 68 bytes. The constructor judges the size
  // again once it has taken the smaller of this and the stored one.
  if (readonly) return true;
  if (size % kAllocAlignment != 0) return false;
  if (page_size != 0 && size % page_size != 0) return false;
  return true;
}

PersistentMemoryAllocator::PersistentMemoryAllocator(void* base, size_t size, size_t page_size,
                                                     uint64_t id, std::string_view name,
                                                     AccessMode access)
    : PersistentMemoryAllocator(Memory{base, MEM_EXTERNAL}, size, page_size, id, name, access,
                                kDefaultSystemPageSize) {}

PersistentMemoryAllocator::PersistentMemoryAllocator(Memory memory, size_t size, size_t page_size,
                                                     uint64_t id, std::string_view name,
                                                     AccessMode access, size_t system_page_size)
    : base_(static_cast<uint8_t*>(memory.base)),
      memory_kind_(memory.kind),
      memory_size_(size),
      page_size_(page_size ? page_size : size),
      system_page_size_(system_page_size ? system_page_size : kDefaultSystemPageSize),
      access_(access) {
  static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
  static_assert(sizeof(SharedMetadata) == kHeaderSize);
  static_assert(offsetof(SharedMetadata, name) == 24);
  static_assert(offsetof(SharedMetadata, memory_state) == 32);
  static_assert(offsetof(SharedMetadata, flags) == 36);
  static_assert(offsetof(SharedMetadata, freeptr) == 40);
  static_assert(offsetof(SharedMetadata, tail) == 44);
  static_assert(offsetof(SharedMetadata, queue) == kReferenceQueue);
  const bool readonly = access == kReadOnly;
  // Has to come before the first header access, which relies on the alignment and on at least 64
  // bytes.
  CHECK(IsMemoryAcceptable(memory.base, size, page_size, readonly));

  SharedMetadata* meta = shared_meta();
  if (Load(meta->cookie) == kGlobalCookie) {
    const uint32_t stored_size = Load(meta->size);
    const uint32_t version = Load(meta->version);
    // The cookie is stored before the free pointer, queue and tail, so a creator that stopped in
    // between leaves zeros that are caught here.
    if (stored_size == 0 || (version != 2 && version != 3) || Load(meta->freeptr) == 0 ||
        Load(meta->tail) == 0 || Load(meta->queue.cookie) == 0 || Load(meta->queue.next) == 0) {
      SetCorrupt();
    }
    // The creator's geometry wins where it is smaller.
    if (stored_size < memory_size_) memory_size_ = stored_size;
    const uint32_t stored_page = Load(meta->page_size);
    // With 32768 bytes and page size 0, this starts as 32768; a stored 8192 and 4096 bring the
    // pair down to 8192 and 4096.
    if (stored_page < page_size_) page_size_ = stored_page;
    // The zero test on the page size must precede the modulo by it.
    if (memory_size_ < kSegmentMinSize || memory_size_ > kSegmentMaxSize ||
        memory_size_ % kAllocAlignment != 0 || page_size_ == 0 || memory_size_ % page_size_ != 0) {
      // A stored size of 0 is raised to 64, which the memory is known to hold.
      SetCorrupt();
      // Keep the geometry usable for the bounds checks that follow.
      memory_size_ = std::max(memory_size_, kSegmentMinSize);
      // Allocate takes a remainder by the page size, so it may not stay 0.
      if (page_size_ == 0) page_size_ = memory_size_;
    }
    return;
  }
  if (readonly) {
    // Blank memory can't be initialised through a read-only view. SetFlag returns early in this
    // mode, so only this object is marked.
    SetCorrupt();
    return;
  }
  // A segment without a cookie must be entirely blank.
  const uint32_t* words = reinterpret_cast<const uint32_t*>(base_);
  // Checks 16 words, the whole header, before anything is written over it.
  for (size_t i = 0; i < kHeaderSize / sizeof(uint32_t); ++i) {
    if (Load(const_cast<uint32_t&>(words[i])) != 0) {
      SetCorrupt();
      return;
    }
  }
  Atomic(meta->size).store(static_cast<uint32_t>(memory_size_), std::memory_order_relaxed);
  Atomic(meta->page_size).store(static_cast<uint32_t>(page_size_), std::memory_order_relaxed);
  Atomic(meta->version).store(kGlobalVersion, std::memory_order_relaxed);
  Atomic(meta->id).store(id, std::memory_order_relaxed);
  // Release order puts the geometry, version and id ahead of the cookie that vouches for them.
  Atomic(meta->cookie).store(kGlobalCookie, std::memory_order_release);
  // Only one creator can move the free pointer away from 0; another one gives up here instead of
  // handing out the same space.
  if (!CompareExchange(meta->freeptr, 0u, static_cast<uint32_t>(kHeaderSize))) {
    SetCorrupt();
    return;
  }
  Atomic(meta->queue.size).store(kBlockHeaderSize, std::memory_order_relaxed);
  Atomic(meta->queue.cookie).store(1u, std::memory_order_relaxed);
  // The head points to itself, which is how an empty queue looks: head and tail are both 48.
  Atomic(meta->queue.next).store(kReferenceQueue, std::memory_order_release);
  Atomic(meta->tail).store(kReferenceQueue, std::memory_order_release);
  if (!name.empty()) {
    // Needs the free pointer set above. The extra byte stays zero and ends the string. If the name
    // doesn't fit, the reference is null, the name field stays 0 and Name() returns an empty
    // string.
    const Reference name_ref = Allocate(name.size() + 1, 0);
    if (void* name_data = GetBlockData(name_ref, 0, name.size() + 1)) {
      std::memcpy(name_data, name.data(), name.size());
      // Stored after the copy, so the reference is not published ahead of the characters.
      Atomic(meta->name).store(name_ref, std::memory_order_release);
    }
  }
  Atomic(meta->memory_state).store(uint8_t{1}, std::memory_order_release);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

void PersistentMemoryAllocator::FlushPartial(size_t, bool) {}

// Bytes past the free pointer hold no blocks, so they are left out. The virtual call lets a
// derived class do the writing.
void PersistentMemoryAllocator::Flush(bool sync) { FlushPartial(used(), sync); }

PersistentMemoryAllocator::SharedMetadata* PersistentMemoryAllocator::shared_meta() const {
  return reinterpret_cast<SharedMetadata*>(base_);
}

uint32_t PersistentMemoryAllocator::LoadFreePtr() const { return Load(shared_meta()->freeptr); }

// The free pointer is shared and may be damaged: 0xFFFFFFF8 in an 8192-byte segment yields 8192.
size_t PersistentMemoryAllocator::used() const {
  return std::min<size_t>(LoadFreePtr(), memory_size_);
}

// A failed exchange reloads the word into old, so bits set meanwhile by others are kept, and the
// loop ends once the bit is present, whoever set it.
void PersistentMemoryAllocator::SetFlag(uint32_t flag) const {
  if (IsReadonly()) return;
  uint32_t& flags = shared_meta()->flags;
  uint32_t old = Load(flags);
  while ((old & flag) == 0 &&
         !Atomic(flags).compare_exchange_weak(old, old | flag, std::memory_order_acq_rel)) {
  }
}

void PersistentMemoryAllocator::SetCorrupt() const {
  // The exchange limits the log line to one per object, however many checks fail.
  if (!corrupt_.exchange(true, std::memory_order_relaxed)) {
    LOG(ERROR) << "Corruption detected in shared-memory segment.";
  }
  SetFlag(kFlagCorrupt);
}

// The local flag covers read-only objects, which can't write the shared one; the shared flag
// brings in damage noticed by others.
bool PersistentMemoryAllocator::IsCorrupt() const {
  return corrupt_.load(std::memory_order_relaxed) ||
         (Load(shared_meta()->flags) & kFlagCorrupt) != 0;
}

bool PersistentMemoryAllocator::IsFull() const {
  return (Load(shared_meta()->flags) & kFlagFull) != 0;
}

uint64_t PersistentMemoryAllocator::Id() const { return Load(shared_meta()->id); }

std::string PersistentMemoryAllocator::Name() const {
  const Reference ref = Load(shared_meta()->name);
  const char* data = static_cast<const char*>(GetBlockData(ref, kTypeIdAny, 0));
  if (data == nullptr) return std::string();
  const size_t size = GetAllocSize(ref);
  // The block may lack a terminator if it was damaged, so the search stops at the block's end.
  return std::string(data, strnlen(data, size));
}

// Claims space by moving the free pointer, then writes the header of the block it now owns. Data
// bytes are not cleared here: they are zero because the space beyond the free pointer is expected
// to be untouched.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Allocate(size_t size,
                                                                         uint32_t type_id) {
  if (IsReadonly() || size > kMaxAllocationSize) return kReferenceNull;
  // Adds the header and rounds up to 8: a request of 8 gives 24, and 9 gives 32.
  uint64_t block_size =
      (uint64_t{size} + kBlockHeaderSize + kAllocAlignment - 1) & ~uint64_t{kAllocAlignment - 1};
  // The first test refuses a request of 0. The second keeps a block within one page: with
  // 4096-byte pages 4080 is the most, as 4081 rounds to 4104.
  if (block_size <= kBlockHeaderSize || block_size > page_size_) return kReferenceNull;

  SharedMetadata* meta = shared_meta();
  uint32_t freeptr = LoadFreePtr();
  for (;;) {
    // Tested on each round, so that damage reported by another thread ends the retries.
    if (IsCorrupt()) return kReferenceNull;
    // The sum is 64 bits wide because 0xFFFFFFF8 + 24 would wrap to 16 in 32 bits. The full flag
    // isn't consulted by later calls, so a smaller request may still succeed.
    if (uint64_t{freeptr} + block_size > memory_size_) {
      SetFlag(kFlagFull);
      return kReferenceNull;
    }
    if (freeptr % kAllocAlignment != 0 || freeptr < kHeaderSize ||
        uint64_t{freeptr} + kBlockHeaderSize > memory_size_) {
      SetCorrupt();
      return kReferenceNull;
    }
    // On a page boundary this is the whole page, so a block that passed the size test fits there.
    const uint64_t page_free = page_size_ - (freeptr % page_size_);
    if (page_free >= block_size) {
      uint64_t take = block_size;
      // With 120 bytes left and 104 wanted, the remainder of 16 is below 24 and the block takes
      // all 120.
      if (page_free - block_size < kMinSplitRemainder) take = page_free;
      const uint32_t new_freeptr = static_cast<uint32_t>(freeptr + take);
      if (!Atomic(meta->freeptr)
               .compare_exchange_strong(freeptr, new_freeptr, std::memory_order_acq_rel)) {
        continue;  // FREEPTR now holds the winner's value.
      }
      BlockHeader* block = reinterpret_cast<BlockHeader*>(base_ + freeptr);
      // The space belongs to this thread now, so a nonzero word means something wrote past the
      // free pointer.
      if (Load(block->size) != 0 || Load(block->cookie) != 0 || Load(block->type_id) != 0 ||
          Load(block->next) != 0) {
        SetCorrupt();
        return kReferenceNull;
      }
      // Touch each system page so that a full disk shows up here, not later.
      for (uint64_t page = (freeptr / system_page_size_ + 1) * system_page_size_;
           page < uint64_t{freeptr} + take; page += system_page_size_) {
        // Starts at the first boundary after the block's start; the page holding the start is
        // touched by the header stores below. Writing 0 leaves the block's zero data as it was.
        Atomic(base_[page]).store(uint8_t{0}, std::memory_order_relaxed);
      }
      Atomic(block->size).store(static_cast<uint32_t>(take), std::memory_order_relaxed);
      Atomic(block->cookie).store(kBlockCookieAllocated, std::memory_order_relaxed);
      // Release order puts size and cookie ahead of the type.
      Atomic(block->type_id).store(type_id, std::memory_order_release);
      return freeptr;
    }
    // Splits leave at least 24 bytes in a page, so a shorter rest comes from a damaged free
    // pointer.
    if (page_free < kBlockHeaderSize + 1) {
      SetCorrupt();
      return kReferenceNull;
    }
    const uint32_t new_freeptr = static_cast<uint32_t>(freeptr + page_free);
    const uint32_t wasted_at = freeptr;
    // Skips to the next page: from 3992 with 104 bytes left to 4096. The winner labels the gap; a
    // loser gets the current free pointer and starts the round again.
    if (Atomic(meta->freeptr)
            .compare_exchange_strong(freeptr, new_freeptr, std::memory_order_acq_rel)) {
      BlockHeader* wasted = reinterpret_cast<BlockHeader*>(base_ + wasted_at);
      Atomic(wasted->size).store(static_cast<uint32_t>(page_free), std::memory_order_relaxed);
      // This cookie differs from that of allocated blocks, so GetBlock refuses a reference to the
      // gap.
      Atomic(wasted->cookie).store(kBlockCookieWasted, std::memory_order_release);
      freeptr = new_freeptr;
    }
  }
}

// Tests run from bounds to contents, so no header is read before it is known to lie inside the
// segment. Most failures just mean a bad reference and return null.
PersistentMemoryAllocator::BlockHeader* PersistentMemoryAllocator::GetBlock(Reference ref,
                                                                            uint32_t type_id,
                                                                            size_t size,
                                                                            bool queue_ok) const {
  if (ref == kReferenceQueue && queue_ok) return &shared_meta()->queue;
  // The size is limited before the header is added to it: SIZE_MAX - 8 plus 16 would wrap to 7 and
  // pass.
  if (ref % kAllocAlignment != 0 || ref < kHeaderSize || size > memory_size_) return nullptr;
  const uint64_t needed = uint64_t{kBlockHeaderSize} + size;
  if (uint64_t{ref} + needed > memory_size_) return nullptr;
  BlockHeader* block = reinterpret_cast<BlockHeader*>(base_ + ref);
  if (Load(block->cookie) != kBlockCookieAllocated) return nullptr;
  const uint32_t block_size = Load(block->size);
  if (block_size < needed) return nullptr;
  // No valid allocation reaches past the end, so this is damage and not a caller's mistake.
  if (uint64_t{ref} + block_size > memory_size_) {
    SetCorrupt();
    return nullptr;
  }
  if (type_id != kTypeIdAny && Load(block->type_id) != type_id) return nullptr;
  return block;
}

void* PersistentMemoryAllocator::GetBlockData(Reference ref, uint32_t type_id, size_t size) const {
  BlockHeader* block = GetBlock(ref, type_id, size, false);
  return block ? reinterpret_cast<uint8_t*>(block) + kBlockHeaderSize : nullptr;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::GetAsReference(
    const void* object, uint32_t type_id) const {
  const uint8_t* data = static_cast<const uint8_t*>(object);
  // Block data begins at offset 80 at the earliest. Testing the range first keeps the subtraction
  // from yielding a wrapped reference.
  if (data < base_ + kHeaderSize + kBlockHeaderSize || data >= base_ + memory_size_) {
    return kReferenceNull;
  }
  const Reference ref = static_cast<Reference>(data - base_ - kBlockHeaderSize);
  return GetBlock(ref, type_id, 0, false) ? ref : kReferenceNull;
}

// 0 is ambiguous: it stands for an invalid reference but is also the type of the name block.
uint32_t PersistentMemoryAllocator::GetType(Reference ref) const {
  const BlockHeader* block = GetBlock(ref, kTypeIdAny, 0, false);
  return block ? Load(const_cast<BlockHeader*>(block)->type_id) : 0;
}

// This is capacity, not the size asked for: a request of 9 reports 16.
size_t PersistentMemoryAllocator::GetAllocSize(Reference ref) const {
  BlockHeader* block = GetBlock(ref, kTypeIdAny, 0, false);
  return block ? Load(block->size) - kBlockHeaderSize : 0;
}

// With clear, the block passes through kTypeIdTransitioning, so one caller owns it while the words
// are zeroed and the old type no longer matches.
bool PersistentMemoryAllocator::ChangeType(Reference ref, uint32_t to, uint32_t from, bool clear) {
  if (IsReadonly()) return false;
  BlockHeader* block = GetBlock(ref, kTypeIdAny, 0, false);
  if (block == nullptr) return false;
  if (clear) {
    if (!CompareExchange(block->type_id, from, kTypeIdTransitioning)) return false;
    const uint32_t data_size = Load(block->size) - kBlockHeaderSize;
    uint32_t* words =
        reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(block) + kBlockHeaderSize);
    // Block sizes are multiples of 8, so whole words cover all the data.
    for (uint32_t i = 0; i < data_size / sizeof(uint32_t); ++i) {
      Atomic(words[i]).store(0u, std::memory_order_relaxed);
    }
    // The block already has the requested type, so no second exchange is needed.
    if (to == kTypeIdTransitioning) return true;
    from = kTypeIdTransitioning;
  }
  return CompareExchange(block->type_id, from, to);
}

// Fill in the data first: once linked, the block can be returned by any iterator.
void PersistentMemoryAllocator::MakeIterable(Reference ref) {
  if (IsReadonly()) return;
  BlockHeader* block = GetBlock(ref, kTypeIdAny, 0, false);
  if (block == nullptr) return;
  if (Load(block->next) != 0) return;
  // Claims the block for this call. Of two callers racing on one reference, the second fails here,
  // so a block is not linked twice.
  if (!CompareExchange(block->next, 0u, static_cast<uint32_t>(kReferenceQueue))) return;

  SharedMetadata* meta = shared_meta();
  uint32_t tail = Load(meta->tail);
  // A damaged queue can loop; no true walk to the end is longer than the
  // segment has blocks.
  for (size_t steps = 0;; ++steps) {
    // For 8192 bytes the limit is 512 steps.
    if (steps > memory_size_ / kBlockHeaderSize) {
      SetCorrupt();
      return;
    }
    // The queue head is allowed because it is the tail of an empty queue.
    BlockHeader* tail_block = GetBlock(tail, kTypeIdAny, 0, true);
    if (tail_block == nullptr) {
      SetCorrupt();
      return;
    }
    uint32_t next = kReferenceQueue;
    // Only the last block has kReferenceQueue as its next, so success means a true append. On
    // failure next receives the actual successor, which is used to move the tail.
    if (Atomic(tail_block->next).compare_exchange_strong(next, ref, std::memory_order_acq_rel)) {
      // Others may have moved the tail for us already; that is fine.
      CompareExchange(meta->tail, tail, ref);
      return;
    }
    // Another writer appended but has not moved the tail yet: help it along.
    CompareExchange(meta->tail, tail, next);
    tail = Load(meta->tail);
  }
}

PersistentMemoryAllocator::Iterator::Iterator(const PersistentMemoryAllocator* allocator)
    : Iterator(allocator, kReferenceQueue) {}

PersistentMemoryAllocator::Iterator::Iterator(const PersistentMemoryAllocator* allocator,
                                              Reference starting_after)
    : allocator_(allocator), last_record_(starting_after) {}

// These are two separate stores, so call it while no other thread is in GetNext.
void PersistentMemoryAllocator::Iterator::Reset(Reference starting_after) {
  last_record_.store(starting_after, std::memory_order_relaxed);
  record_count_.store(0, std::memory_order_relaxed);
}

// The position advances by an exchange, so threads sharing an iterator receive different records.
// At the end it stays on the last record, and a later call finds what was appended since.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNext(
    uint32_t* type_id) {
  Reference last = last_record_.load(std::memory_order_acquire);
  for (;;) {
    if (allocator_->IsCorrupt()) return kReferenceNull;
    BlockHeader* block = allocator_->GetBlock(last, kTypeIdAny, 0, true);
    if (block == nullptr) return kReferenceNull;
    const Reference next = Load(block->next);
    if (next == kReferenceQueue || next == kReferenceNull) return kReferenceNull;
    BlockHeader* next_block = allocator_->GetBlock(next, kTypeIdAny, 0, false);
    if (next_block == nullptr) return kReferenceNull;
    if (!last_record_.compare_exchange_strong(last, next, std::memory_order_acq_rel)) {
      continue;  // Another user of this iterator moved it; go on from there.
    }
    // More records than could fit in the used space means the queue loops.
    const uint64_t bound = std::min<uint64_t>(allocator_->memory_size_, allocator_->LoadFreePtr()) /
                           (kBlockHeaderSize + kAllocAlignment);
    // A block takes at least 24 bytes. With 136 bytes used the bound is 5, and the sixth record
    // marks the segment corrupt.
    if (record_count_.fetch_add(1, std::memory_order_relaxed) + 1 > bound) {
      allocator_->SetCorrupt();
      return kReferenceNull;
    }
    if (type_id) *type_id = Load(next_block->type_id);
    return next;
  }
}

// Records of other types are consumed on the way, and a later call for another type won't return
// to them.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNextOfType(
    uint32_t type_id) {
  uint32_t found_type = 0;
  for (Reference ref = GetNext(&found_type); ref != kReferenceNull; ref = GetNext(&found_type)) {
    if (found_type == type_id) return ref;
  }
  return kReferenceNull;
}

void PersistentMemoryAllocator::SetUsedHistogram(std::unique_ptr<HistogramBase> histogram) {
  used_histogram_ = std::move(histogram);
}

}  // namespace base
