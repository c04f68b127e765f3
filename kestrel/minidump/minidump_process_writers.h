// The memory information list and handle data streams.
#ifndef KESTREL_MINIDUMP_MINIDUMP_PROCESS_WRITERS_H_
#define KESTREL_MINIDUMP_MINIDUMP_PROCESS_WRITERS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/minidump/minidump_string_writer.h"
#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/handle_snapshot.h"
#include "kestrel/snapshot/memory_map_region_snapshot.h"

namespace kestrel {

class MinidumpMemoryInfoListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMemoryInfoListWriter() = default;
  // Copies the record out of each region, so the pointers need not outlive the call. A second call
  // appends rather than replaces.
  void InitializeFromSnapshot(const std::vector<const MemoryMapRegionSnapshot*>& memory_map);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeMemoryInfoList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Stays zero until Freeze, when the number of items is final.
  MinidumpMemoryInfoListHeader header_ = {};
  std::vector<MinidumpMemoryInfo> items_;
};

// Owns both the descriptors and the strings they refer to. A descriptor holds a file offset and
// not text, so the strings have to be laid out as children for that offset to exist.
class MinidumpHandleDataWriter final : public MinidumpStreamWriter {
 public:
  MinidumpHandleDataWriter();
  ~MinidumpHandleDataWriter() override;
  void InitializeFromSnapshot(const std::vector<HandleSnapshot>& handles);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeHandleData; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  // The returned pointers are borrowed; type_name_strings_ keeps ownership.
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpHandleDataStreamHeader header_ = {};
  // Freeze hands out addresses of fields in these elements, so nothing may be added after it.
  std::vector<MinidumpHandleDescriptor> descriptors_;
  std::vector<std::string> type_names_;  // in step with descriptors_
  // One string per distinct type name, written in name order.
  std::map<std::string, std::unique_ptr<MinidumpUTF16StringWriter>> type_name_strings_;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_PROCESS_WRITERS_H_
