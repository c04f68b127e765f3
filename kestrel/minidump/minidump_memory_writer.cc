/*
 * Writes captured memory: one node per range holds the bytes, and a list stream describes the
 * ranges by address and file location. The list gathers snapshots while mutable; its Freeze merges
 * them, makes a node for each resulting range and registers a descriptor with its own nodes and
 * those of other streams. Placing a node fills its descriptors. A node reads the target just as it
 * is written, through the delegate callback, and substitutes filler when that read fails, which
 * the list can count afterwards.
 */
#include "kestrel/minidump/minidump_memory_writer.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace kestrel {

namespace {

// True when the ranges overlap or one ends where the other begins.
bool OverlapsOrTouches(const MemorySnapshot* a, const MemorySnapshot* b) {
  // The ends are exclusive: a region at 0x1000 of size 0x1000 ends at 0x2000, so it touches one
  // that starts at 0x2000 but not one at 0x2001.
  uint64_t a_end = a->Address() + a->Size();
  uint64_t b_end = b->Address() + b->Size();
  return b->Address() <= a_end && a->Address() <= b_end;
}

}  // namespace

SnapshotMinidumpMemoryWriter::SnapshotMinidumpMemoryWriter(const MemorySnapshot* memory_snapshot)
    : memory_snapshot_(memory_snapshot) {}

void SnapshotMinidumpMemoryWriter::RegisterMemoryDescriptor(
    MinidumpMemoryDescriptor* memory_descriptor) {
  DCHECK_LE(state(), kStateFrozen);
  registered_memory_descriptors_.push_back(memory_descriptor);
  RegisterLocationDescriptor(&memory_descriptor->Memory);
}

size_t SnapshotMinidumpMemoryWriter::Alignment() { return 16; }

size_t SnapshotMinidumpMemoryWriter::SizeOfObject() { return memory_snapshot_->Size(); }

MinidumpWritable::Phase SnapshotMinidumpMemoryWriter::WritePhase() { return kPhaseLate; }

bool SnapshotMinidumpMemoryWriter::WillWriteAtOffsetImpl(FileOffset) {
  for (MinidumpMemoryDescriptor* descriptor : registered_memory_descriptors_) {
    descriptor->StartOfMemoryRange = memory_snapshot_->Address();
  }
  return true;
}

bool SnapshotMinidumpMemoryWriter::WriteObject(FileWriterInterface* file_writer) {
  file_writer_ = file_writer;
  file_write_failed_ = false;
  bool read = memory_snapshot_->Read(this);
  file_writer_ = nullptr;
  // A failed file write can also make Read return false, so file_write_failed_ is what tells a bad
  // output from unreadable target memory.
  read_failed_ = !read && !file_write_failed_;
  if (read) return true;
  // A failed file write fails the dump; only a failed read of the target is
  // papered over, so that the file stays consistent.
  if (file_write_failed_) return false;
  // Pieces of at most 1 MiB bound the buffer: 2.5 MiB takes two full pieces and one of half a MiB.
  // The total equals SizeOfObject, so the file positions already handed out stay right. A size of
  // zero skips the loop.
  std::vector<uint8_t> filler(std::min<size_t>(memory_snapshot_->Size(), 1 << 20), 0xFE);
  for (size_t left = memory_snapshot_->Size(); left > 0;) {
    size_t piece = std::min(left, filler.size());
    if (!file_writer->Write(filler.data(), piece)) return false;
    left -= piece;
  }
  return true;
}

bool SnapshotMinidumpMemoryWriter::MemorySnapshotDelegateRead(void* data, size_t size) {
  // Rejected before anything is written and without setting file_write_failed_, so that
  // WriteObject can still put out filler for the full size.
  if (size != memory_snapshot_->Size()) {
    LOG(ERROR) << "memory snapshot delivered " << size << " bytes, expected "
               << memory_snapshot_->Size();
    return false;
  }
  if (size == 0) return true;
  if (!file_writer_->Write(data, size)) {
    file_write_failed_ = true;
    return false;
  }
  return true;
}

MinidumpMemoryListWriter::MinidumpMemoryListWriter() = default;
MinidumpMemoryListWriter::~MinidumpMemoryListWriter() = default;

void MinidumpMemoryListWriter::AddFromSnapshot(
    const std::vector<const MemorySnapshot*>& memory_snapshots) {
  DCHECK_EQ(state(), kStateMutable);
  for (const MemorySnapshot* snapshot : memory_snapshots) {
    // Despite the vector's name the snapshots are borrowed; what the list owns is the nodes later
    // built from them. Null entries are skipped.
    if (snapshot) owned_snapshots_.push_back(snapshot);
  }
}

void MinidumpMemoryListWriter::AddNonOwnedMemory(SnapshotMinidumpMemoryWriter* memory_writer) {
  DCHECK_EQ(state(), kStateMutable);
  non_owned_writers_.push_back(memory_writer);
}

// Meant to run once, from Freeze: a second run would append the same nodes to owned_writers_
// again.
void MinidumpMemoryListWriter::CoalesceOwnedMemory() {
  std::vector<const MemorySnapshot*> regions;
  for (const MemorySnapshot* owned : owned_snapshots_) {
    if (owned->Size() == 0) continue;
    bool touches_non_owned = std::any_of(non_owned_writers_.begin(), non_owned_writers_.end(),
                                         [owned](SnapshotMinidumpMemoryWriter* w) {
                                           return OverlapsOrTouches(owned, w->memory_snapshot());
                                         });
    if (!touches_non_owned) regions.push_back(owned);
  }
  // Sorting by address lets the pass below compare each region with the last result alone.
  std::sort(regions.begin(), regions.end(), [](const MemorySnapshot* a, const MemorySnapshot* b) {
    if (a->Address() != b->Address()) return a->Address() < b->Address();
    return a->Size() < b->Size();
  });

  std::vector<const MemorySnapshot*> result;
  for (const MemorySnapshot* region : regions) {
    if (!result.empty() && OverlapsOrTouches(result.back(), region)) {
      // Regions 0x1000 to 0x2000 and 0x2000 to 0x3000 become one entry; a null result keeps them
      // as two. merged_snapshots_ must hold the merged object, because result and the nodes built
      // from it keep plain pointers.
      std::unique_ptr<const MemorySnapshot> merged = result.back()->MergeWithOtherSnapshot(region);
      if (merged) {
        result.back() = merged.get();
        merged_snapshots_.push_back(std::move(merged));
        continue;
      }
    }
    result.push_back(region);
  }
  for (const MemorySnapshot* region : result) {
    owned_writers_.push_back(std::make_unique<SnapshotMinidumpMemoryWriter>(region));
  }
}

bool MinidumpMemoryListWriter::Freeze() {
  CoalesceOwnedMemory();
  size_t count = non_owned_writers_.size() + owned_writers_.size();
  if (count > 0xFFFFFFFFu) {
    LOG(ERROR) << "memory_region_count " << count << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(count);
  // Sized in full before the address of an element is taken: growing the vector later would leave
  // the registered pointers dangling.
  descriptors_.assign(count, MinidumpMemoryDescriptor{});
  size_t index = 0;
  for (SnapshotMinidumpMemoryWriter* writer : non_owned_writers_) {
    writer->RegisterMemoryDescriptor(&descriptors_[index++]);
  }
  for (const auto& writer : owned_writers_) {
    writer->RegisterMemoryDescriptor(&descriptors_[index++]);
  }
  // The owned contents are children and are frozen by the base.
  return MinidumpStreamWriter::Freeze();
}

size_t MinidumpMemoryListWriter::UnreadableRanges() const {
  size_t unreadable = 0;
  for (const SnapshotMinidumpMemoryWriter* writer : non_owned_writers_) {
    unreadable += writer->read_failed();
  }
  for (const auto& writer : owned_writers_) unreadable += writer->read_failed();
  return unreadable;
}

size_t MinidumpMemoryListWriter::SizeOfObject() {
  return sizeof(count_) + descriptors_.size() * sizeof(MinidumpMemoryDescriptor);
}

std::vector<MinidumpWritable*> MinidumpMemoryListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  // Non-owned nodes are left out because the stream that owns them has them as children; listing
  // them here would visit them twice.
  for (const auto& writer : owned_writers_) children.push_back(writer.get());
  return children;
}

bool MinidumpMemoryListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  // An empty list is written as a count of zero and nothing else.
  if (!descriptors_.empty()) {
    iovecs.push_back({descriptors_.data(), descriptors_.size() * sizeof(MinidumpMemoryDescriptor)});
  }
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace kestrel
