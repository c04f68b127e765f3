// A range of a process's memory that a snapshot can hand over.
#ifndef KESTREL_SNAPSHOT_MEMORY_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_MEMORY_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestrel/snapshot/vm_address.h"

namespace kestrel {

class MemorySnapshot {
 public:
  // Receives the bytes of a successful Read in a single call.
  class Delegate {
   public:
    // Size 0 comes with no data. Returning false fails the Read.
    virtual bool MemorySnapshotDelegateRead(void* data, size_t size) = 0;

   protected:
    ~Delegate() = default;
  };

  virtual ~MemorySnapshot() = default;

  virtual uint64_t Address() const = 0;
  virtual size_t Size() const = 0;
  // Reads the whole range and hands it to `delegate`; false if the read or the delegate fails.
  virtual bool Read(Delegate* delegate) const = 0;
  // A new snapshot covering this range and `other`'s, or null when they cannot be
  // merged (logged).
  virtual std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const = 0;
};

// The range covering both snapshots' ranges, which must be non-empty, must not
// overflow and must overlap or touch. Logs the reason and returns false otherwise.
bool DetermineMergedRange(const MemorySnapshot* a, const MemorySnapshot* b, AddressRange* merged);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MEMORY_SNAPSHOT_H_
