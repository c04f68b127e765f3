// The read-only description of one process that the minidump writer consumes.
// Objects returned by pointer belong to the snapshot and live as long as it;
// lists of pointers are fresh lists of borrowed pointers; lists of values are copies.
#ifndef KESTREL_SNAPSHOT_PROCESS_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_PROCESS_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/handle_snapshot.h"
#include "kestrel/snapshot/memory_map_region_snapshot.h"
#include "kestrel/snapshot/memory_snapshot.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/process_memory.h"
#include "kestrel/snapshot/system_snapshot.h"
#include "kestrel/snapshot/thread_snapshot.h"
#include "kestrel/snapshot/time_value.h"
#include "kestrel/snapshot/unloaded_module_snapshot.h"
#include "kestrel/snapshot/uuid.h"

namespace kestrel {

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;

  virtual uint32_t ProcessID() const = 0;
  virtual uint32_t ParentProcessID() const = 0;
  virtual void SnapshotTime(TimeValue* snapshot_time) const = 0;
  // False when the system cannot tell.
  virtual bool ProcessStartTime(TimeValue* start_time) const = 0;
  virtual bool ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const = 0;
  virtual void ReportID(UUID* report_id) const = 0;
  virtual void ClientID(UUID* client_id) const = 0;
  // The crash handler's own process-level annotations.
  virtual const std::map<std::string, std::string>& AnnotationsSimpleMap() const = 0;
  virtual const SystemSnapshot* System() const = 0;
  virtual std::vector<const ModuleSnapshot*> Modules() const = 0;
  virtual std::vector<UnloadedModuleSnapshot> UnloadedModules() const = 0;
  virtual std::vector<const ThreadSnapshot*> Threads() const = 0;
  // Null when the snapshot has no exception.
  virtual const ExceptionSnapshot* Exception() const = 0;
  virtual std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const = 0;
  virtual std::vector<HandleSnapshot> Handles() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
  // Null when the process cannot be read (a snapshot read back from a file).
  virtual const ProcessMemory* Memory() const = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_PROCESS_SNAPSHOT_H_
