// The parts of a process snapshot read back from a minidump: memory, memory
// map regions, system, threads, modules and the exception.
#ifndef KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_ELEMENT_SNAPSHOTS_H_
#define KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_ELEMENT_SNAPSHOTS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/memory_map_region_snapshot.h"
#include "kestrel/snapshot/memory_snapshot.h"
#include "kestrel/snapshot/minidump/minidump_file_reader.h"
#include "kestrel/snapshot/minidump/minidump_format.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/system_snapshot.h"
#include "kestrel/snapshot/thread_snapshot.h"

namespace kestrel {

// Bytes read into memory when the file is read.
class MemorySnapshotMinidump final : public MemorySnapshot {
 public:
  MemorySnapshotMinidump() = default;
  // Suits records with a 32-bit location, such as a thread's stack.
  bool Initialize(MinidumpFileReader* reader, const MinidumpMemoryDescriptor& descriptor);
  // Takes the place and size separately and in 64 bits, for ranges whose position isn't given by a
  // descriptor.
  bool Initialize(MinidumpFileReader* reader, uint64_t address, uint64_t rva, uint64_t size);

  uint64_t Address() const override { return address_; }
  // Counts the bytes held, so it is 0 until Initialize has run.
  size_t Size() const override { return data_.size(); }
  bool Read(Delegate* delegate) const override;
  // There is no process to read a merged range from.
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override;

 private:
  uint64_t address_ = 0;
  // Owned copy of the range; the reader isn't needed once Initialize has returned.
  std::vector<uint8_t> data_;
};

// Wraps one memory information record, which is complete from construction on and needs no
// Initialize.
class MemoryMapRegionSnapshotMinidump final : public MemoryMapRegionSnapshot {
 public:
  explicit MemoryMapRegionSnapshotMinidump(const MinidumpMemoryInfo& info);
  // The reference points into this object and ends with it.
  const MinidumpMemoryInfo& AsMinidumpMemoryInfo() const override { return info_; }

 private:
  MinidumpMemoryInfo info_;
};

// The context record bytes of `architecture` converted; false for a record
// that is too small, lacks its architecture flag, or is of another architecture.
bool ConvertMinidumpContext(CPUArchitecture architecture, const std::vector<uint8_t>& bytes,
                            CPUContextX86* x86, CPUContextX86_64* x86_64, CPUContext* context);

// Holds a converted context and the CPUContext that points into it.
class MinidumpContext {
 public:
  MinidumpContext() = default;
  // context_ points at x86_ or x86_64_ in the same object, so a copy would point into its source.
  // This also makes the thread and exception snapshots that hold one neither copyable nor movable.
  MinidumpContext(const MinidumpContext&) = delete;
  MinidumpContext& operator=(const MinidumpContext&) = delete;

  bool Read(MinidumpFileReader* reader, CPUArchitecture architecture,
            const MinidumpLocationDescriptor& location);
  // The target is meaningful once Read has returned true, and the pointer lives no longer than
  // this object.
  const CPUContext* Get() const { return &context_; }

 private:
  // One of the two is filled, according to the architecture given to Read; the other stays zeroed.
  CPUContextX86 x86_ = {};
  CPUContextX86_64 x86_64_ = {};
  CPUContext context_;
};

// Answers system queries from one stored record and two strings. Initialize must succeed first,
// since the zeroed default isn't recognizable as empty.
class SystemSnapshotMinidump final : public SystemSnapshot {
 public:
  SystemSnapshotMinidump() = default;
  // The full version string comes from the caller and is stored as given, after the reads have
  // succeeded.
  bool Initialize(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                  const std::string& full_version);

  CPUArchitecture GetCPUArchitecture() const override;
  uint32_t CPURevision() const override;
  uint8_t CPUCount() const override;
  std::string CPUVendor() const override;
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CPUX86Signature() const override;
  uint64_t CPUX86Features() const override;
  uint64_t CPUX86ExtendedFeatures() const override;
  uint32_t CPUX86Leaf7Features() const override;
  bool CPUX86SupportsDAZ() const override;
  OperatingSystem GetOperatingSystem() const override;
  bool OSServer() const override;
  // Writes through all four pointers, so none may be null.
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return full_version_; }
  std::string MachineDescription() const override;
  bool NXEnabled() const override;
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override;
  uint64_t AddressMask() const override;
  // The record's own value, also where GetCPUArchitecture knows no name for it.
  uint16_t ProcessorArchitecture() const { return system_info_.ProcessorArchitecture; }

 private:
  // Zero is a real code in this record: before Initialize, GetCPUArchitecture reports x86 and
  // GetOperatingSystem reports Windows.
  MinidumpSystemInfo system_info_ = {};
  std::string csd_version_;
  std::string full_version_;
};

// Joins a thread record with its converted registers, its stack bytes and an optional name. The
// stack is held by value, so Stack() stays valid as long as the snapshot does.
class ThreadSnapshotMinidump final : public ThreadSnapshot {
 public:
  ThreadSnapshotMinidump() = default;
  // `names` maps thread IDs to names and is used just during the call. `architecture` must match
  // the dump's contexts, or the thread is refused.
  bool Initialize(MinidumpFileReader* reader, const MinidumpThread& thread,
                  CPUArchitecture architecture, const std::map<uint32_t, std::string>& names);

  const CPUContext* Context() const override { return context_.Get(); }
  const MemorySnapshot* Stack() const override { return &stack_; }
  uint64_t ThreadID() const override { return thread_.ThreadId; }
  std::string ThreadName() const override { return name_; }
  // The record's field is unsigned, so a value above INT_MAX would come out negative.
  int SuspendCount() const override { return static_cast<int>(thread_.SuspendCount); }
  // Stored unsigned in the record; the cast turns 0xFFFFFFFF back into -1.
  int Priority() const override { return static_cast<int>(thread_.Priority); }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.Teb; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  MinidumpThread thread_ = {};
  MinidumpContext context_;
  MemorySnapshotMinidump stack_;
  std::string name_;
};

// Combines the fixed module record with what its offsets lead to: the name, the CodeView identity
// and the optional annotations.
class ModuleSnapshotMinidump final : public ModuleSnapshot {
 public:
  ModuleSnapshotMinidump() = default;
  // `kestrel_info` is the module's crash-info location, or null without one.
  bool Initialize(MinidumpFileReader* reader, const MinidumpModule& module,
                  const MinidumpLocationDescriptor* kestrel_info);

  std::string Name() const override { return name_; }
  uint64_t Address() const override { return module_.BaseOfImage; }
  uint64_t Size() const override { return module_.SizeOfImage; }
  // The record holds 32 bits, which widen here to time_t.
  time_t Timestamp() const override { return module_.TimeDateStamp; }
  void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                   uint16_t* version_3) const override;
  void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                     uint16_t* version_3) const override;
  ModuleType GetModuleType() const override;
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override;
  std::string DebugFileName() const override { return debug_file_name_; }
  std::vector<uint8_t> BuildID() const override { return build_id_; }
  // The annotation getters return copies, so a caller may keep or change the result without
  // touching the snapshot.
  std::vector<std::string> AnnotationsVector() const override { return list_annotations_; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override {
    return simple_annotations_;
  }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotation_objects_; }
  std::set<AddressRange> ExtraMemoryRanges() const override;
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override;
  uint32_t CheckSum() const override { return module_.CheckSum; }

 private:
  // Both helpers return true when their record is absent and false when it is present but
  // unusable.
  bool ReadKestrelInfo(MinidumpFileReader* reader, const MinidumpLocationDescriptor* location);
  bool ReadCodeViewRecord(MinidumpFileReader* reader);

  MinidumpModule module_ = {};
  // Empty also when the name could not be read; Initialize doesn't report that.
  std::string name_;
  std::vector<std::string> list_annotations_;
  std::map<std::string, std::string> simple_annotations_;
  std::vector<AnnotationSnapshot> annotation_objects_;
  // The uuid, age and debug file name are set together from a PDB70 record, build_id_ from a build
  // ID record. A module has one CodeView record, so at most one group is filled.
  UUID uuid_;
  uint32_t age_ = 0;
  std::string debug_file_name_;
  std::vector<uint8_t> build_id_;
};

// Holds the exception stream with its parameters and registers. The thread is known by ID alone;
// this class doesn't look it up among the thread snapshots.
class ExceptionSnapshotMinidump final : public ExceptionSnapshot {
 public:
  ExceptionSnapshotMinidump() = default;
  bool Initialize(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                  CPUArchitecture architecture);

  const CPUContext* Context() const override { return context_.Get(); }
  uint64_t ThreadID() const override { return exception_.ThreadId; }
  uint32_t Exception() const override { return exception_.ExceptionRecord.ExceptionCode; }
  // Returns the record's exception flags; the parameters are in Codes().
  uint32_t ExceptionInfo() const override { return exception_.ExceptionRecord.ExceptionFlags; }
  uint64_t ExceptionAddress() const override { return exception_.ExceptionRecord.ExceptionAddress; }
  // Refers to a member, so the reference must not outlive the snapshot.
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  MinidumpExceptionStream exception_ = {};
  // Holds at most 15 values, however many parameters the record claims.
  std::vector<uint64_t> codes_;
  MinidumpContext context_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_ELEMENT_SNAPSHOTS_H_
