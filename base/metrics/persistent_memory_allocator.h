// A persistent memory segment: a 64-byte header and blocks allocated by
// bumping a free pointer, never freed. Blocks that must be found again are
// linked into an append-only queue. Every shared word changes only by 32-bit
// compare-and-swap, so threads and processes may use one segment at once, and
// every reference read from it is checked against the segment's bounds and the
// block's cookie first, since another process or a crash may have damaged it.
//
// Nothing here calls the OS; the file-backed form lives in
// file_persistent_memory_allocator_win.h.
#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class HistogramBase;

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;

  enum MemoryKind : uint32_t {
    MEM_EXTERNAL = 0,
    MEM_MALLOC = 1,
    MEM_VIRTUAL = 2,
    MEM_SHARED = 3,
    MEM_FILE = 4,
  };
  enum AccessMode : uint32_t { kReadOnly = 0, kReadWrite = 1 };

  struct Memory {
    void* base;
    MemoryKind kind;
  };

  static constexpr Reference kReferenceNull = 0;
  // The queue head: the "next" of the last queued block.
  static constexpr Reference kReferenceQueue = 48;
  static constexpr uint32_t kTypeIdAny = 0;
  static constexpr uint32_t kTypeIdTransitioning = 0xFFFFFFFF;
  static constexpr uint32_t kGlobalCookie = 0x408305DC;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
  static constexpr uint32_t kBlockCookieWasted = 0x4B594F52;
  static constexpr uint32_t kGlobalVersion = 3;
  static constexpr size_t kHeaderSize = 64;
  static constexpr size_t kBlockHeaderSize = 16;
  static constexpr size_t kAllocAlignment = 8;
  static constexpr size_t kSegmentMinSize = 64;
  static constexpr size_t kSegmentMaxSize = 1u << 30;
  static constexpr size_t kMaxAllocationSize = 0x3FFFFFF0;
  static constexpr size_t kDefaultSystemPageSize = 4096;

  // Whether memory of this shape can hold a segment.
  static bool IsMemoryAcceptable(const void* base, size_t size, size_t page_size, bool readonly);

  // A segment over memory owned by the caller. PAGE_SIZE 0 makes the whole
  // segment one page. Memory that is not acceptable is a fatal check.
  PersistentMemoryAllocator(void* base, size_t size, size_t page_size, uint64_t id,
                            std::string_view name, AccessMode access);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) = delete;
  virtual ~PersistentMemoryAllocator();

  // Writes the first LENGTH bytes back to their file; nothing for memory that
  // is not a file.
  virtual void FlushPartial(size_t length, bool sync);
  void Flush(bool sync);

  // The reference of a new zero-filled block with at least SIZE data bytes, or
  // kReferenceNull when the segment is full, corrupt or read-only.
  Reference Allocate(size_t size, uint32_t type_id);

  // The data of the block at REF if it is allocated, holds SIZE data bytes
  // and (unless TYPE_ID is kTypeIdAny) has that type; null otherwise.
  void* GetBlockData(Reference ref, uint32_t type_id, size_t size) const;
  // The reference of the block whose data starts at OBJECT, or kReferenceNull.
  Reference GetAsReference(const void* object, uint32_t type_id) const;
  uint32_t GetType(Reference ref) const;
  // Usable data bytes of a block (0 for an invalid reference).
  size_t GetAllocSize(Reference ref) const;

  // Changes the type of REF from FROM to TO; with CLEAR the data is zeroed
  // between the two steps. False when the block's type was not FROM.
  bool ChangeType(Reference ref, uint32_t to, uint32_t from, bool clear);

  // Appends REF to the queue that iterators walk; a queued block stays put.
  void MakeIterable(Reference ref);

  // Walks the queue. One iterator may be shared by threads.
  class Iterator {
   public:
    explicit Iterator(const PersistentMemoryAllocator* allocator);
    // Resumes after STARTING_AFTER, which must itself be queued.
    Iterator(const PersistentMemoryAllocator* allocator, Reference starting_after);

    // The next queued block and its type, or kReferenceNull at the end.
    Reference GetNext(uint32_t* type_id);
    Reference GetNextOfType(uint32_t type_id);
    void Reset(Reference starting_after = kReferenceQueue);

   private:
    const PersistentMemoryAllocator* allocator_;
    std::atomic<Reference> last_record_;
    std::atomic<uint32_t> record_count_{0};
  };

  std::string Name() const;
  uint64_t Id() const;
  bool IsFull() const;
  bool IsCorrupt() const;
  bool IsReadonly() const { return access_ == kReadOnly; }
  size_t size() const { return memory_size_; }
  // Bytes in use (the free pointer, bounded by the segment size).
  size_t used() const;
  const void* data() const { return base_; }
  MemoryKind memory_kind() const { return memory_kind_; }

  // The used-percentage histogram lives with its segment.
  void SetUsedHistogram(std::unique_ptr<HistogramBase> histogram);
  HistogramBase* used_histogram() const { return used_histogram_.get(); }

 protected:
  PersistentMemoryAllocator(Memory memory, size_t size, size_t page_size, uint64_t id,
                            std::string_view name, AccessMode access, size_t system_page_size);

 private:
  struct BlockHeader;
  struct SharedMetadata;

  SharedMetadata* shared_meta() const;
  // The header of the block at REF after the checks of GetBlockData; with
  // QUEUE_OK the queue head counts as a block.
  BlockHeader* GetBlock(Reference ref, uint32_t type_id, size_t size, bool queue_ok) const;
  void SetCorrupt() const;
  void SetFlag(uint32_t flag) const;
  uint32_t LoadFreePtr() const;

  uint8_t* const base_;
  const MemoryKind memory_kind_;
  size_t memory_size_;
  size_t page_size_;
  const size_t system_page_size_;
  const AccessMode access_;
  mutable std::atomic<bool> corrupt_{false};
  std::unique_ptr<HistogramBase> used_histogram_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
