// A process snapshot read back from a minidump file. Everything, memory
// included, is read during Initialize; any inconsistency fails the whole read,
// so a damaged file yields nothing rather than wrong values.
#ifndef KESTREL_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
#define KESTREL_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/snapshot/minidump/minidump_element_snapshots.h"
#include "kestrel/snapshot/minidump/minidump_file_reader.h"
#include "kestrel/snapshot/minidump/minidump_format.h"
#include "kestrel/snapshot/process_snapshot.h"
#include "kestrel/util/file/file_io.h"

namespace kestrel {

class ProcessSnapshotMinidump final : public ProcessSnapshot {
 public:
  struct CustomStream {
    uint32_t stream_type;
    std::vector<uint8_t> data;
  };

  ProcessSnapshotMinidump();
  ProcessSnapshotMinidump(const ProcessSnapshotMinidump&) = delete;
  ProcessSnapshotMinidump& operator=(const ProcessSnapshotMinidump&) = delete;
  ~ProcessSnapshotMinidump() override;

  // `file_reader` need only stay open during the call.
  bool Initialize(FileReaderInterface* file_reader);

  uint32_t ProcessID() const override;
  uint32_t ParentProcessID() const override;
  void SnapshotTime(TimeValue* snapshot_time) const override;
  bool ProcessStartTime(TimeValue* start_time) const override;
  bool ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const override;
  void ReportID(UUID* report_id) const override;
  void ClientID(UUID* client_id) const override;
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return annotations_simple_map_;
  }
  const SystemSnapshot* System() const override;
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override;
  std::vector<const ThreadSnapshot*> Threads() const override;
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override;
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return nullptr; }

  // The minidump records behind System() and Modules(), for what the
  // interfaces do not carry.
  const SystemSnapshotMinidump* SystemMinidump() const { return system_snapshot_.get(); }
  std::vector<const ModuleSnapshotMinidump*> MinidumpModules() const;
  const std::vector<CustomStream>& CustomStreams() const { return custom_streams_; }
  // The stream types in directory order (unused entries left out).
  const std::vector<uint32_t>& StreamTypes() const { return stream_types_; }
  // Whether the dump carries this system's crash-info stream; dumps of other
  // writers do not, and then have no report or client id and no annotations.
  bool HasKestrelInfo() const { return has_kestrel_info_; }
  // The crash-info record's tail fields (0 when the record is shorter).
  uint32_t KestrelInfoReserved() const { return kestrel_info_.reserved; }
  uint64_t KestrelInfoAddressMask() const { return kestrel_info_.address_mask; }

 private:
  const MinidumpLocationDescriptor* FindStream(uint32_t type) const;
  bool InitializeKestrelInfo();
  bool InitializeMiscInfo();
  bool InitializeModules();
  bool InitializeModuleKestrelInfo(std::map<uint32_t, MinidumpLocationDescriptor>* links);
  bool InitializeSystemSnapshot();
  bool InitializeMemoryInfo();
  bool InitializeMemoryList();
  bool InitializeMemory64List();
  bool InitializeThreadNames(std::map<uint32_t, std::string>* names);
  bool InitializeThreads();
  bool InitializeCustomStreams();
  bool InitializeException();
  CPUArchitecture Architecture() const;

  MinidumpFileReader reader_;
  MinidumpHeader header_ = {};
  std::vector<MinidumpDirectory> directory_;
  std::map<uint32_t, MinidumpLocationDescriptor> stream_map_;
  std::vector<uint32_t> stream_types_;
  MinidumpKestrelInfo kestrel_info_ = {};
  bool has_kestrel_info_ = false;
  std::map<std::string, std::string> annotations_simple_map_;
  uint32_t process_id_ = 0;
  uint32_t process_create_time_ = 0;
  uint32_t process_user_time_ = 0;
  uint32_t process_kernel_time_ = 0;
  std::string full_version_;
  std::unique_ptr<SystemSnapshotMinidump> system_snapshot_;
  std::vector<std::unique_ptr<ModuleSnapshotMinidump>> modules_;
  std::vector<std::unique_ptr<ThreadSnapshotMinidump>> threads_;
  std::vector<std::unique_ptr<MemoryMapRegionSnapshotMinidump>> memory_map_;
  std::vector<std::unique_ptr<MemorySnapshotMinidump>> extra_memory_;
  std::vector<CustomStream> custom_streams_;
  std::unique_ptr<ExceptionSnapshotMinidump> exception_;
  bool initialized_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
