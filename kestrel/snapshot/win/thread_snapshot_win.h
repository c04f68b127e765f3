/*
 * Holds the captured state of one thread and serves it through the ThreadSnapshot interface.
 * Initialize has to succeed before the context is used; after that the accessors only hand out
 * stored values. The pointers they return belong to this object and end with it.
 */
#ifndef KESTREL_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_
#define KESTREL_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_

#include <memory>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/memory_snapshot_generic.h"
#include "kestrel/snapshot/thread_snapshot.h"
#include "kestrel/snapshot/win/process_reader_win.h"

namespace kestrel {

class ThreadSnapshotWin final : public ThreadSnapshot {
 public:
  ThreadSnapshotWin() = default;
  // context_ points into context_union_ of the same object, so a copied context would still point
  // into the original.
  ThreadSnapshotWin(const ThreadSnapshotWin&) = delete;
  ThreadSnapshotWin& operator=(const ThreadSnapshotWin&) = delete;
  ~ThreadSnapshotWin() override = default;

  // `budget_remaining` (may be null: nothing pointed to is captured) is shared
  // with the other snapshots of the process.
  bool Initialize(ProcessReaderWin* process_reader, const ProcessReaderWin::Thread& thread,
                  uint32_t* budget_remaining);

  const CPUContext* Context() const override { return &context_; }
  const MemorySnapshot* Stack() const override { return &stack_; }
  uint64_t ThreadID() const override { return thread_.id; }
  std::string ThreadName() const override { return thread_.name; }
  int SuspendCount() const override { return static_cast<int>(thread_.suspend_count); }
  int Priority() const override { return thread_.priority; }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.teb_address; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  // Only the member that matches context_.architecture is filled.
  union {
    CPUContextX86 x86;
    CPUContextX86_64 x86_64;
  } context_union_;
  CPUContext context_;
  MemorySnapshotGeneric stack_;
  MemorySnapshotGeneric teb_;
  ProcessReaderWin::Thread thread_;
  // Held by pointer, so that snapshots keep their address when the vector grows.
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> pointed_to_memory_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_
