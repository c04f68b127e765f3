/*
 * Lays out a tree of nodes and writes it strictly forward. WriteEverything freezes the tree, walks
 * it once per phase to assign file offsets and build the write sequence, then writes that
 * sequence. Placing a node also fills the offset fields and descriptors registered with it, so
 * references to nodes placed later are known before the first byte goes out. A node moves from
 * mutable through frozen and writable to written, and does not go back.
 */
#include "kestrel/minidump/minidump_writable.h"

#include <algorithm>

#include "base/logging.h"

namespace kestrel {

namespace {
constexpr size_t kZeroChunk = 4096;
const uint8_t kZeros[kZeroChunk] = {};

// Writes at most 4096 bytes at a time: 5000 goes out as 4096 and 904.
bool WriteZeros(FileWriterInterface* file_writer, size_t size) {
  while (size > 0) {
    size_t piece = std::min(size, kZeroChunk);
    if (!file_writer->Write(kZeros, piece)) return false;
    size -= piece;
  }
  return true;
}
}  // namespace

MinidumpWritable::MinidumpWritable() = default;
MinidumpWritable::~MinidumpWritable() = default;

bool MinidumpWritable::WriteEverything(FileWriterInterface* file_writer) {
  // A tree can be written once only, as nothing returns it to the mutable state.
  CHECK_EQ(state_, kStateMutable);
  if (!Freeze()) return false;

  FileOffset offset = 0;
  std::vector<MinidumpWritable*> write_sequence;
  size_t size = WillWriteAtOffset(kPhaseEarly, offset, &write_sequence);
  if (size == kInvalidSize) return false;
  // Late nodes start where the early ones end, so their contents follow all early nodes.
  offset += size;
  if (WillWriteAtOffset(kPhaseLate, offset, &write_sequence) == kInvalidSize) return false;

  for (MinidumpWritable* writable : write_sequence) {
    if (!writable->WritePaddingAndObject(file_writer)) return false;
  }
  return true;
}

void MinidumpWritable::RegisterRVA(uint32_t* rva) {
  // Allowed up to the frozen state, because parents register fields after their children have
  // frozen. The pointer must stay valid until this node is placed.
  DCHECK_LE(state_, kStateFrozen);
  registered_rvas_.push_back(rva);
}

void MinidumpWritable::RegisterRVA64(uint64_t* rva) {
  DCHECK_LE(state_, kStateFrozen);
  registered_rva64s_.push_back(rva);
}

void MinidumpWritable::RegisterLocationDescriptor(MinidumpLocationDescriptor* location_descriptor) {
  DCHECK_LE(state_, kStateFrozen);
  registered_location_descriptors_.push_back(location_descriptor);
}

void MinidumpWritable::RegisterLocationDescriptor64(
    MinidumpLocationDescriptor64* location_descriptor) {
  DCHECK_LE(state_, kStateFrozen);
  registered_location_descriptor64s_.push_back(location_descriptor);
}

bool MinidumpWritable::Freeze() {
  DCHECK_EQ(state_, kStateMutable);
  // The state changes before the children freeze. Overrides call this first and register their
  // fields with the frozen children afterwards.
  state_ = kStateFrozen;
  for (MinidumpWritable* child : Children()) {
    if (!child->Freeze()) return false;
  }
  return true;
}

size_t MinidumpWritable::Alignment() { return 4; }

std::vector<MinidumpWritable*> MinidumpWritable::Children() { return {}; }

MinidumpWritable::Phase MinidumpWritable::WritePhase() { return kPhaseEarly; }

bool MinidumpWritable::WillWriteAtOffsetImpl(FileOffset) { return true; }

// The result counts only bytes taken in `phase`, padding included. A node of the other phase adds
// nothing itself but still passes the call on to its children.
size_t MinidumpWritable::WillWriteAtOffset(Phase phase, FileOffset offset,
                                           std::vector<MinidumpWritable*>* write_sequence) {
  FileOffset local_offset = offset;
  size_t leading_pad_bytes_this_phase = 0;
  size_t size = 0;
  if (phase == WritePhase()) {
    DCHECK_EQ(state_, kStateFrozen);
    write_sequence->push_back(this);

    size = SizeOfObject();
    // An empty node takes no padding and is placed at the offset as it stands.
    if (size > 0) {
      size_t alignment = Alignment();
      CHECK_LE(alignment, kMaximumAlignment);
      // At offset 73 with alignment 16 this is (16 - 9) % 16 = 7; the outer modulo turns 16 into 0
      // when the offset is already aligned.
      leading_pad_bytes_this_phase =
          (alignment - static_cast<size_t>(local_offset) % alignment) % alignment;
      local_offset += leading_pad_bytes_this_phase;
    }
    leading_pad_bytes_ = leading_pad_bytes_this_phase;

    if (!WillWriteAtOffsetImpl(local_offset)) return kInvalidSize;

    // The 4 GiB limit matters only if a 32-bit field waits for this node; one with only 64-bit
    // registrations may lie beyond it.
    if (!registered_rvas_.empty() || !registered_location_descriptors_.empty()) {
      if (local_offset < 0 || static_cast<uint64_t>(local_offset) > 0xFFFFFFFFu) {
        LOG(ERROR) << "offset " << local_offset << " out of range";
        return kInvalidSize;
      }
      for (uint32_t* rva : registered_rvas_) *rva = static_cast<uint32_t>(local_offset);
      if (!registered_location_descriptors_.empty()) {
        if (size > 0xFFFFFFFFu) {
          LOG(ERROR) << "size " << size << " out of range";
          return kInvalidSize;
        }
        for (MinidumpLocationDescriptor* descriptor : registered_location_descriptors_) {
          descriptor->DataSize = static_cast<uint32_t>(size);
          descriptor->Rva = static_cast<uint32_t>(local_offset);
        }
      }
    }
    for (uint64_t* rva : registered_rva64s_) *rva = static_cast<uint64_t>(local_offset);
    for (MinidumpLocationDescriptor64* descriptor : registered_location_descriptor64s_) {
      descriptor->DataSize = size;
      descriptor->Rva = static_cast<uint64_t>(local_offset);
    }
    // The fields now hold their values; later registrations would be lost.
    registered_rvas_.clear();
    registered_rva64s_.clear();
    registered_location_descriptors_.clear();
    registered_location_descriptor64s_.clear();
    state_ = kStateWritable;
  }

  size_t children_size = 0;
  for (MinidumpWritable* child : Children()) {
    // local_offset already includes the padding, so only the node's size and the earlier children
    // are added.
    FileOffset child_offset = local_offset + static_cast<FileOffset>(size + children_size);
    if (child_offset < 0) {
      LOG(ERROR) << "offset " << child_offset << " out of range";
      return kInvalidSize;
    }
    size_t child_size = child->WillWriteAtOffset(phase, child_offset, write_sequence);
    if (child_size == kInvalidSize) return kInvalidSize;
    children_size += child_size;
  }
  return leading_pad_bytes_this_phase + size + children_size;
}

bool MinidumpWritable::WritePaddingAndObject(FileWriterInterface* file_writer) {
  DCHECK_EQ(state_, kStateWritable);
  if (leading_pad_bytes_ && !WriteZeros(file_writer, leading_pad_bytes_)) return false;
  if (!WriteObject(file_writer)) return false;
  state_ = kStateWritten;
  return true;
}

const MinidumpDirectory* MinidumpStreamWriter::DirectoryListEntry() const {
  DCHECK_GE(state(), kStateFrozen);
  return &directory_list_entry_;
}

bool MinidumpStreamWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  directory_list_entry_.StreamType = StreamType();
  // The stream registers its directory entry with itself; Location stays zero until the stream is
  // placed.
  RegisterLocationDescriptor(&directory_list_entry_.Location);
  return true;
}

}  // namespace kestrel
