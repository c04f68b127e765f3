/*
 * Reads a range of process memory on demand and merges two such ranges. Merging copies no bytes:
 * it builds a new snapshot over the covering range, which is read only when Read is called on it.
 */
#include "kestrel/snapshot/memory_snapshot_generic.h"

#include <vector>

#include "base/logging.h"

namespace kestrel {

void MemorySnapshotGeneric::Initialize(const ProcessMemory* process_memory, WinVMAddress address,
                                       WinVMSize size) {
  process_memory_ = process_memory;
  address_ = address;
  size_ = static_cast<size_t>(size);
}

bool MemorySnapshotGeneric::Read(Delegate* delegate) const {
  // An empty range never touches process_memory_, so the delegate alone decides the result.
  if (size_ == 0) return delegate->MemorySnapshotDelegateRead(nullptr, 0);
  std::vector<uint8_t> buffer(size_);
  if (!process_memory_->Read(address_, size_, buffer.data())) return false;
  return delegate->MemorySnapshotDelegateRead(buffer.data(), buffer.size());
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotGeneric::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  const auto* other_generic = dynamic_cast<const MemorySnapshotGeneric*>(other);
  // Readers are compared by pointer, so snapshots made through two different ProcessMemory objects
  // do not merge.
  if (!other_generic || other_generic->process_memory_ != process_memory_) {
    LOG(ERROR) << "different process_memory_ for snapshots";
    return nullptr;
  }
  AddressRange merged;
  if (!DetermineMergedRange(this, other, &merged)) return nullptr;
  auto result = std::make_unique<MemorySnapshotGeneric>();
  result->Initialize(process_memory_, merged.base, merged.size);
  return result;
}

}  // namespace kestrel
