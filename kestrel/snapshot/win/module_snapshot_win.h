// One module of a live process, read from the process's memory.
#ifndef KESTREL_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_
#define KESTREL_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/snapshot/kestrel_info.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/process_memory_range.h"
#include "kestrel/snapshot/win/kestrel_info_reader.h"
#include "kestrel/snapshot/win/pe_image_reader.h"
#include "kestrel/snapshot/win/process_info.h"

namespace kestrel {

// Whether a client-supplied range may be captured (logs when it may not).
using RangeIsReadableFunction = std::function<bool(const CheckedAddressRange& range)>;

// Holds what a report needs to say about one module. Some accessors answer from plain members such
// as pdb_name_ and timestamp_, while Address() and Size() come straight from the range of
// pe_image_reader_. Call Initialize() before any accessor: until then memory_ is null and the
// numeric members are zero.
class ModuleSnapshotWin final : public ModuleSnapshot {
 public:
  // A user stream cannot be written at 4 GiB or more.
  static constexpr WinVMSize kMaxUserStreamSize = 0xffffffff;

  ModuleSnapshotWin() = default;
  ModuleSnapshotWin(const ModuleSnapshotWin&) = delete;
  ModuleSnapshotWin& operator=(const ModuleSnapshotWin&) = delete;
  ~ModuleSnapshotWin() override = default;

  // `memory` is borrowed. The user streams the record asks for are gathered
  // here, each only when `range_is_readable` accepts its range.
  bool Initialize(const ProcessMemory* memory, bool is_64_bit, const ProcessInfo::Module& module,
                  RangeIsReadableFunction range_is_readable);

  void GetKestrelOptions(KestrelInfoClientOptions* options) const;
  // The reference points into this snapshot, so it must not be kept after the snapshot is
  // destroyed.
  const PEImageReader& pe_image_reader() const { return pe_image_reader_; }

  std::string Name() const override;
  uint64_t Address() const override { return pe_image_reader_.Address(); }
  uint64_t Size() const override { return pe_image_reader_.Size(); }
  time_t Timestamp() const override { return timestamp_; }
  void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                   uint16_t* version_3) const override;
  void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                     uint16_t* version_3) const override;
  ModuleType GetModuleType() const override;
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override;
  // For an image without a debug record this is the same text as Name(), not an empty string; the
  // unit test checks that.
  std::string DebugFileName() const override { return pdb_name_; }
  // Always empty here; UUIDAndAge() carries the identity of the image instead.
  std::vector<uint8_t> BuildID() const override { return {}; }
  uint32_t CheckSum() const override { return check_sum_; }
  // Goes through GetFixedFileInfo() rather than the cached state, so the answer does not depend on
  // FileVersion() having been called first.
  bool HasVersionInfo() const override { return GetFixedFileInfo() != nullptr; }
  std::vector<std::string> AnnotationsVector() const override { return {}; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override;
  std::vector<AnnotationSnapshot> AnnotationObjects() const override;
  std::set<AddressRange> ExtraMemoryRanges() const override;
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override;

 private:
  void GatherUserStreams(const RangeIsReadableFunction& range_is_readable);
  // The version resource, read once.
  const VS_FIXEDFILEINFO* GetFixedFileInfo() const;

  std::wstring name_;
  std::string pdb_name_;
  ProcessMemoryRange memory_range_;
  UUID uuid_;
  // Not owned, so the ProcessMemory has to outlive this object.
  const ProcessMemory* memory_ = nullptr;
  bool is_64_bit_ = true;
  PEImageReader pe_image_reader_;
  std::unique_ptr<KestrelInfoReader> kestrel_info_reader_;
  // Owned here, while CustomMinidumpStreams() hands out raw pointers, so callers must drop theirs
  // before the snapshot goes away.
  std::vector<std::unique_ptr<UserMinidumpStream>> streams_;
  time_t timestamp_ = 0;
  uint32_t age_ = 0;
  uint32_t check_sum_ = 0;
  // Mutable because GetFixedFileInfo() is const yet has to store its result.
  mutable VS_FIXEDFILEINFO vs_fixed_file_info_ = {};
  // kFailed is distinct from kUnread so that a read that went wrong can be told from one that has
  // not happened yet.
  enum class InfoState { kUnread, kFailed, kRead };
  mutable InfoState vs_fixed_file_info_state_ = InfoState::kUnread;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_
