// The writable tree that lays a minidump out: every part of the file is a node
// that is frozen, sized, given a file offset in two phases and then written
// forward in that order.
#ifndef KESTREL_MINIDUMP_MINIDUMP_WRITABLE_H_
#define KESTREL_MINIDUMP_MINIDUMP_WRITABLE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kestrel/util/file/file_reader.h"
#include "kestrel/snapshot/minidump/minidump_format.h"

namespace kestrel {

class MinidumpWritable {
 public:
  enum State : int {
    kStateMutable = 0,
    kStateFrozen,
    kStateWritable,
    kStateWritten,
  };

  enum Phase : int {
    kPhaseEarly = 0,
    kPhaseLate,
  };

  static constexpr size_t kInvalidSize = std::numeric_limits<size_t>::max();
  static constexpr size_t kMaximumAlignment = 16;

  MinidumpWritable(const MinidumpWritable&) = delete;
  MinidumpWritable& operator=(const MinidumpWritable&) = delete;
  virtual ~MinidumpWritable();

  // Freezes, lays out and writes the tree rooted here.
  virtual bool WriteEverything(FileWriterInterface* file_writer);

  // Fills `rva` with this node's offset once it is placed.
  void RegisterRVA(uint32_t* rva);
  void RegisterRVA64(uint64_t* rva);
  // Fills the descriptor with this node's size and offset once it is placed.
  void RegisterLocationDescriptor(MinidumpLocationDescriptor* location_descriptor);
  void RegisterLocationDescriptor64(MinidumpLocationDescriptor64* location_descriptor);

  virtual bool Freeze();
  // Places this node (in its own phase) and its children at `offset`; the
  // bytes taken, or kInvalidSize.
  size_t WillWriteAtOffset(Phase phase, FileOffset offset,
                           std::vector<MinidumpWritable*>* write_sequence);
  bool WritePaddingAndObject(FileWriterInterface* file_writer);

 protected:
  MinidumpWritable();

  State state() const { return state_; }

  virtual size_t SizeOfObject() = 0;
  virtual size_t Alignment();
  virtual std::vector<MinidumpWritable*> Children();
  virtual Phase WritePhase();
  virtual bool WillWriteAtOffsetImpl(FileOffset offset);
  virtual bool WriteObject(FileWriterInterface* file_writer) = 0;

 private:
  std::vector<uint32_t*> registered_rvas_;
  std::vector<uint64_t*> registered_rva64s_;
  std::vector<MinidumpLocationDescriptor*> registered_location_descriptors_;
  std::vector<MinidumpLocationDescriptor64*> registered_location_descriptor64s_;
  size_t leading_pad_bytes_ = 0;
  State state_ = kStateMutable;
};

// A node that is one stream of the file and holds its directory entry.
class MinidumpStreamWriter : public MinidumpWritable {
 public:
  const MinidumpDirectory* DirectoryListEntry() const;
  virtual MinidumpStreamType StreamType() const = 0;

 protected:
  MinidumpStreamWriter() = default;
  bool Freeze() override;

 private:
  MinidumpDirectory directory_list_entry_ = {};
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_WRITABLE_H_
