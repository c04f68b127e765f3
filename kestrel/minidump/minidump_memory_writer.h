// Memory contents and the memory list.
#ifndef KESTREL_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
#define KESTREL_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_

#include <memory>
#include <vector>

#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/memory_snapshot.h"

namespace kestrel {

// The bytes of one memory snapshot, read from the target only when written.
// Late phase, so all memory follows every other record in the file.
class SnapshotMinidumpMemoryWriter final : public MinidumpWritable,
                                           private MemorySnapshot::Delegate {
 public:
  // `memory_snapshot` is borrowed.
  explicit SnapshotMinidumpMemoryWriter(const MemorySnapshot* memory_snapshot);

  // Fills the descriptor's range start and location once this node is placed;
  // callable until then, also after Freeze.
  void RegisterMemoryDescriptor(MinidumpMemoryDescriptor* memory_descriptor);
  const MemorySnapshot* memory_snapshot() const { return memory_snapshot_; }
  // True once written with filler because the target's memory could not be read.
  bool read_failed() const { return read_failed_; }

 protected:
  size_t Alignment() override;
  size_t SizeOfObject() override;
  Phase WritePhase() override;
  bool WillWriteAtOffsetImpl(FileOffset offset) override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override;

  const MemorySnapshot* memory_snapshot_;
  std::vector<MinidumpMemoryDescriptor*> registered_memory_descriptors_;
  FileWriterInterface* file_writer_ = nullptr;  // during WriteObject only
  bool file_write_failed_ = false;
  bool read_failed_ = false;
};

class MinidumpMemoryListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMemoryListWriter();
  ~MinidumpMemoryListWriter() override;

  // Regions the list owns; at Freeze they are merged, and those that touch a
  // non-owned region are dropped.
  void AddFromSnapshot(const std::vector<const MemorySnapshot*>& memory_snapshots);
  // A region whose contents node another stream owns (a thread's stack).
  void AddNonOwnedMemory(SnapshotMinidumpMemoryWriter* memory_writer);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeMemoryList; }

  // After writing: how many listed ranges went out as filler.
  size_t UnreadableRanges() const;

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  void CoalesceOwnedMemory();

  std::vector<const MemorySnapshot*> owned_snapshots_;
  std::vector<std::unique_ptr<const MemorySnapshot>> merged_snapshots_;
  std::vector<std::unique_ptr<SnapshotMinidumpMemoryWriter>> owned_writers_;
  std::vector<SnapshotMinidumpMemoryWriter*> non_owned_writers_;
  std::vector<MinidumpMemoryDescriptor> descriptors_;
  uint32_t count_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
