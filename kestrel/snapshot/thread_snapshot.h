/*
 * Abstract view of one captured thread, through which code such as WalkThreadStacks reads its
 * registers and stack without knowing where they came from.
 */
#ifndef KESTREL_SNAPSHOT_THREAD_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_THREAD_SNAPSHOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/memory_snapshot.h"

namespace kestrel {

class ThreadSnapshot {
 public:
  virtual ~ThreadSnapshot() = default;

  // WalkThreadStacks accepts null here and leaves the thread unwalked.
  virtual const CPUContext* Context() const = 0;
  // May be null for WalkThreadStacks, which then adds no stack memory for this thread.
  virtual const MemorySnapshot* Stack() const = 0;
  virtual uint64_t ThreadID() const = 0;
  virtual std::string ThreadName() const = 0;
  virtual int SuspendCount() const = 0;
  virtual int Priority() const = 0;
  // The thread environment block.
  virtual uint64_t ThreadSpecificDataAddress() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_THREAD_SNAPSHOT_H_
