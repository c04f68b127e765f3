// The root of the writable tree: the header and stream directory of one
// minidump, filled from a process snapshot.
#ifndef KESTREL_MINIDUMP_MINIDUMP_FILE_WRITER_H_
#define KESTREL_MINIDUMP_MINIDUMP_FILE_WRITER_H_

#include <memory>
#include <set>
#include <vector>

#include "kestrel/minidump/minidump_memory_writer.h"
#include "kestrel/minidump/minidump_user_extension_stream_data_source.h"
#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/process_snapshot.h"

namespace kestrel {

class MinidumpFileWriter final : public MinidumpWritable {
 public:
  MinidumpFileWriter();
  ~MinidumpFileWriter() override;

  // Adds the standard and extension streams in their fixed order. The
  // snapshot must outlive the writer.
  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);

  // Takes ownership; a stream type already present is discarded (logged) and
  // gives false.
  bool AddStream(std::unique_ptr<MinidumpStreamWriter> stream);
  bool AddUserExtensionStream(std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source);

  void SetTimestamp(time_t timestamp);

  // After writing: memory ranges of the memory list (stacks included) that
  // could not be read from the target and went out as filler. The file is
  // consistent, but incomplete.
  size_t UnreadableMemoryRanges() const;

  // Writes with the signature stamped last: the tree goes out with a zero
  // signature, then the header is rewritten. A file whose writing stopped
  // part-way is never taken for a minidump.
  bool WriteEverything(FileWriterInterface* file_writer) override;
  // Without `allow_seek` the signature is set before the single pass.
  bool WriteMinidump(FileWriterInterface* file_writer, bool allow_seek);

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WillWriteAtOffsetImpl(FileOffset offset) override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpHeader header_ = {};
  std::vector<std::unique_ptr<MinidumpStreamWriter>> streams_;
  std::set<uint32_t> stream_types_;
  const MinidumpMemoryListWriter* memory_list_ = nullptr;  // owned by streams_
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_FILE_WRITER_H_
