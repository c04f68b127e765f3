// The memory snapshot that every producer uses over a ProcessMemory.
#ifndef KESTREL_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
#define KESTREL_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_

#include "kestrel/snapshot/memory_snapshot.h"
#include "kestrel/snapshot/process_memory.h"

namespace kestrel {

// Describes a range without holding its bytes: each Read of a non-empty range fills a temporary
// buffer through the borrowed reader, and the delegate gets a pointer into that buffer. Copying is
// disabled; merging returns a separate object that borrows the same reader.
class MemorySnapshotGeneric final : public MemorySnapshot {
 public:
  MemorySnapshotGeneric() = default;
  MemorySnapshotGeneric(const MemorySnapshotGeneric&) = delete;
  MemorySnapshotGeneric& operator=(const MemorySnapshotGeneric&) = delete;
  ~MemorySnapshotGeneric() override = default;

  // `process_memory` is borrowed and must outlive the snapshot.
  void Initialize(const ProcessMemory* process_memory, WinVMAddress address, WinVMSize size);

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  bool Read(Delegate* delegate) const override;
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override;

  const ProcessMemory* process_memory() const { return process_memory_; }

 private:
  // Null until Initialize. Size 0 goes with it, so a fresh object reads as an empty range without
  // using this pointer.
  const ProcessMemory* process_memory_ = nullptr;
  WinVMAddress address_ = 0;
  size_t size_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
