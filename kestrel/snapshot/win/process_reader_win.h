// A read-only view of another process: its ProcessInfo, its threads with
// register contexts, and its memory.
#ifndef KESTREL_SNAPSHOT_WIN_PROCESS_READER_WIN_H_
#define KESTREL_SNAPSHOT_WIN_PROCESS_READER_WIN_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/snapshot/time_value.h"
#include "kestrel/snapshot/vm_address.h"
#include "kestrel/snapshot/win/process_info.h"
#include "kestrel/snapshot/win/process_memory_win.h"

namespace kestrel {

// Whether the caller has suspended the whole target.
enum class ProcessSuspensionState : bool {
  kRunning,
  kSuspended,
};

// The raw bytes of one system context record.
struct ThreadContext {
  template <typename T>
  T* context() {
    return reinterpret_cast<T*>(data.data() + offset);
  }
  template <typename T>
  const T* context() const {
    return reinterpret_cast<const T*>(data.data() + offset);
  }

  std::vector<uint8_t> data;
  size_t offset = 0;  // of the record inside `data`
  bool initialized = false;
};

class ProcessReaderWin {
 public:
  struct Thread {
    ThreadContext context;
    std::string name;  // UTF-8
    uint64_t id = 0;
    WinVMAddress teb_address = 0;
    WinVMSize teb_size = 0;
    WinVMAddress stack_region_address = 0;
    WinVMSize stack_region_size = 0;
    uint32_t suspend_count = 0;
    uint32_t priority_class = 0;
    int32_t priority = 0;
  };

  ProcessReaderWin() = default;
  ProcessReaderWin(const ProcessReaderWin&) = delete;
  ProcessReaderWin& operator=(const ProcessReaderWin&) = delete;

  // `process` is borrowed and must outlive the reader.
  bool Initialize(HANDLE process, ProcessSuspensionState suspension_state);

  bool Is64Bit() const { return process_info_.Is64Bit(); }
  HANDLE GetProcessHandle() const { return process_; }
  // Read on the first call. Holds only the threads whose registers were read.
  const std::vector<Thread>& Threads();
  // Ids of the threads left out of Threads() because their registers could
  // not be had in time (one that had not yet run, say).
  const std::vector<uint64_t>& ThreadsWithoutContext() {
    Threads();
    return threads_without_context_;
  }
  const std::vector<ProcessInfo::Module>& Modules();
  // Lowers every other thread's suspend count by one: the client stopped them itself.
  void DecrementThreadSuspendCounts(uint64_t except_thread_id);

  bool StartTime(TimeValue* start_time) const;
  bool CPUTimes(TimeValue* user_time, TimeValue* system_time) const;

  const ProcessMemoryWin* Memory() const { return &process_memory_; }
  const ProcessInfo& GetProcessInfo() const { return process_info_; }

 private:
  void ReadThreadData(bool is_64_reading_32);

  HANDLE process_ = nullptr;
  ProcessInfo process_info_;
  ProcessMemoryWin process_memory_;
  std::vector<Thread> threads_;
  std::vector<uint64_t> threads_without_context_;
  std::vector<ProcessInfo::Module> modules_;
  ProcessSuspensionState suspension_state_ = ProcessSuspensionState::kRunning;
  bool initialized_threads_ = false;
};

// Suspends a whole process for the life of the object.
class ScopedProcessSuspend {
 public:
  explicit ScopedProcessSuspend(HANDLE process);
  ScopedProcessSuspend(const ScopedProcessSuspend&) = delete;
  ScopedProcessSuspend& operator=(const ScopedProcessSuspend&) = delete;
  ~ScopedProcessSuspend();

  // The process may be ending: a failure to resume it then is expected.
  void TolerateTermination() { tolerate_termination_ = true; }

 private:
  HANDLE process_ = nullptr;  // null when nothing was suspended
  bool tolerate_termination_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PROCESS_READER_WIN_H_
