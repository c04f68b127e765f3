// The system information and miscellaneous information streams.
#ifndef KESTREL_MINIDUMP_MINIDUMP_SYSTEM_WRITERS_H_
#define KESTREL_MINIDUMP_MINIDUMP_SYSTEM_WRITERS_H_

#include <memory>
#include <vector>

#include "kestrel/minidump/minidump_string_writer.h"
#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/process_snapshot.h"
#include "kestrel/snapshot/system_snapshot.h"

namespace kestrel {

class MinidumpSystemInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpSystemInfoWriter();
  void InitializeFromSnapshot(const SystemSnapshot* system_snapshot);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeSystemInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(system_info_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpSystemInfo system_info_ = {};
  std::unique_ptr<MinidumpUTF16StringWriter> csd_version_;
};

class MinidumpMiscInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMiscInfoWriter() = default;
  // `first_context_size` is the size of the first thread's context record
  // (0 without threads), which the extended-state data names.
  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot, size_t first_context_size);
  // Whether the dump's header needs the extended-state flag.
  bool HasXStateData() const { return has_xstate_data_; }

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeMiscInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpMiscInfo misc_info_ = {};
  bool has_xstate_data_ = false;
};

// The misc-info size for the flags present.
uint32_t MinidumpMiscInfoSizeForFlags(uint32_t flags1, bool has_xstate_data);

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_SYSTEM_WRITERS_H_
