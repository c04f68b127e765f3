// The live snapshot of a crashed client, built once per dump request with
// the client already suspended.
#ifndef KESTREL_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_
#define KESTREL_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/snapshot/kestrel_info.h"
#include "kestrel/snapshot/memory_map_region_snapshot.h"
#include "kestrel/snapshot/memory_snapshot_generic.h"
#include "kestrel/snapshot/process_snapshot.h"
#include "kestrel/snapshot/win/exception_snapshot_win.h"
#include "kestrel/snapshot/win/module_snapshot_win.h"
#include "kestrel/snapshot/win/process_reader_win.h"
#include "kestrel/snapshot/win/system_snapshot_win.h"
#include "kestrel/snapshot/win/thread_snapshot_win.h"

namespace kestrel {

class MemoryMapRegionSnapshotWin final : public MemoryMapRegionSnapshot {
 public:
  explicit MemoryMapRegionSnapshotWin(const MEMORY_BASIC_INFORMATION64& info);
  ~MemoryMapRegionSnapshotWin() override = default;
  const MinidumpMemoryInfo& AsMinidumpMemoryInfo() const override { return memory_info_; }

 private:
  MinidumpMemoryInfo memory_info_;
};

// The loader lists a hostile client could make endless stop after this many entries each.
constexpr size_t kMaxLoaderListEntries = 4096;

// Adds the PEB, the loader data and its three module lists, the process
// parameters with their strings, the environment block and the loader lock
// through `add` (address, size), reading with the layouts of Traits.
template <typename Traits>
void CapturePebData(const ProcessMemory& memory,
                    const std::function<size_t(WinVMAddress, size_t, void*)>& read_available,
                    WinVMAddress peb_address, WinVMSize peb_size,
                    const std::function<void(WinVMAddress, WinVMSize)>& add);

class ProcessSnapshotWin final : public ProcessSnapshot {
 public:
  ProcessSnapshotWin() = default;
  ProcessSnapshotWin(const ProcessSnapshotWin&) = delete;
  ProcessSnapshotWin& operator=(const ProcessSnapshotWin&) = delete;
  ~ProcessSnapshotWin() override = default;

  // `exception_information_address` 0: a snapshot without exception. The
  // debug critical-section address is accepted and not used.
  bool Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                  WinVMAddress exception_information_address,
                  WinVMAddress debug_critical_section_address);

  void SetReportID(const UUID& report_id) { report_id_ = report_id; }
  void SetClientID(const UUID& client_id) { client_id_ = client_id; }
  void SetAnnotationsSimpleMap(const std::map<std::string, std::string>& annotations) {
    annotations_simple_map_ = annotations;
  }
  void GetKestrelOptions(KestrelInfoClientOptions* options) const { *options = options_; }

  uint32_t ProcessID() const override;
  uint32_t ParentProcessID() const override;
  void SnapshotTime(TimeValue* snapshot_time) const override { *snapshot_time = snapshot_time_; }
  bool ProcessStartTime(TimeValue* start_time) const override;
  bool ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const override;
  void ReportID(UUID* report_id) const override { *report_id = report_id_; }
  void ClientID(UUID* client_id) const override { *client_id = client_id_; }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return annotations_simple_map_;
  }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return unloaded_modules_; }
  std::vector<const ThreadSnapshot*> Threads() const override;
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override;
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return process_reader_.Memory(); }

  // Threads left out of Threads(): their registers could not be had in time.
  const std::vector<uint64_t>& ThreadsWithoutContext() const { return threads_without_context_; }

 private:
  void InitializeUnloadedModules();
  void MergeKestrelOptions();
  // The unwind data of every function the threads are in, for readers that
  // take it from the dump's memory.
  void AddUnwindDataOfStacks();
  // Adds (address, size) unless it is empty, not fully readable or already listed.
  void AddMemorySnapshot(WinVMAddress address, WinVMSize size);

  SystemSnapshotWin system_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  std::vector<std::unique_ptr<ThreadSnapshotWin>> threads_;
  std::vector<uint64_t> threads_without_context_;
  std::vector<std::unique_ptr<ModuleSnapshotWin>> modules_;
  std::vector<UnloadedModuleSnapshot> unloaded_modules_;
  std::unique_ptr<ExceptionSnapshotWin> exception_;
  std::vector<std::unique_ptr<MemoryMapRegionSnapshotWin>> memory_map_;
  ProcessReaderWin process_reader_;
  UUID report_id_;
  UUID client_id_;
  std::map<std::string, std::string> annotations_simple_map_;
  TimeValue snapshot_time_;
  KestrelInfoClientOptions options_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_
