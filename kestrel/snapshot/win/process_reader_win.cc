#include "kestrel/snapshot/win/process_reader_win.h"

#include <ntstatus.h>
#include <winternl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/win/bounded_worker.h"
#include "kestrel/snapshot/win/process_structs.h"
#include "kestrel/snapshot/win/system_functions.h"

namespace kestrel {

namespace {

constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kThreadBasicInformation = 0;
constexpr size_t kProcessRecordSize = 256;
constexpr size_t kThreadEntrySize = 80;
constexpr DWORD kContextAll = 0x0010001F;  // CONTEXT_AMD64 | control..debug
constexpr DWORD kContextAllWithXState = 0x0010005F;
constexpr DWORD kWow64ContextAll = 0x0010001F;
constexpr size_t kWow64ContextSize = 716;
constexpr size_t kContextAlignment = 16;
// How long the threads of a process have, together, to hand over their
// registers once asked to stop, and the least any one of them is given.
constexpr ULONGLONG kContextDeadlineMs = 5000;
constexpr ULONGLONG kContextFloorMs = 250;

// A buffer of `size` bytes whose record starts at a 16-byte boundary.
void AllocateContext(ThreadContext* context, size_t size) {
  context->data.assign(size + kContextAlignment, 0);
  const auto address = reinterpret_cast<uintptr_t>(context->data.data());
  context->offset = (kContextAlignment - address % kContextAlignment) % kContextAlignment;
}

bool FillThreadContext(HANDLE thread, ThreadContext* context, bool wow64) {
  if (wow64) {
    AllocateContext(context, kWow64ContextSize);
    auto* record = context->context<WOW64_CONTEXT>();
    record->ContextFlags = kWow64ContextAll;
    if (!::Wow64GetThreadContext(thread, record)) {
      PLOG(ERROR) << "Wow64GetThreadContext";
      return false;
    }
    context->initialized = true;
    return true;
  }
  if (IsXStateFeatureEnabled(CPUContextX86_64::kXStateCetU)) {
    InitializeContext2Function initialize = GetInitializeContext2();
    if (!initialize) return false;
    DWORD size = 0;
    if (!initialize(nullptr, kContextAllWithXState, nullptr, &size,
                    CPUContextX86_64::kXStateCetU) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      PLOG(ERROR) << "InitializeContext2 - getting required size";
      return false;
    }
    context->data.assign(size, 0);
    CONTEXT* record = nullptr;
    if (!initialize(context->data.data(), kContextAllWithXState, &record, &size,
                    CPUContextX86_64::kXStateCetU)) {
      PLOG(ERROR) << "InitializeContext2 - initializing";
      return false;
    }
    context->offset = reinterpret_cast<uint8_t*>(record) - context->data.data();
    if (!::GetThreadContext(thread, record)) {
      PLOG(ERROR) << "GetThreadContext";
      return false;
    }
    context->initialized = true;
    return true;
  }
  AllocateContext(context, sizeof(CONTEXT));
  auto* record = context->context<CONTEXT>();
  record->ContextFlags = kContextAll;
  if (!::GetThreadContext(thread, record)) {
    PLOG(ERROR) << "GetThreadContext";
    return false;
  }
  context->initialized = true;
  return true;
}

// FillThreadContext on the worker's helper, waited for at most `timeout_ms`:
// a read that never returns costs the dump that long and that thread's
// registers, no more. The helper works on copies, as it may outlive the call.
bool ReadContextWithin(BoundedWorker* worker, HANDLE thread, bool wow64, DWORD timeout_ms,
                       ThreadContext* context) {
  struct Read {
    base::win::ScopedHandle thread;
    ThreadContext context;
    bool ok = false;
  };
  auto read = std::make_shared<Read>();
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    PLOG(ERROR) << "DuplicateHandle";
    return false;
  }
  read->thread.Set(duplicate);
  const BoundedCallResult result = worker->Run(timeout_ms, [read, wow64] {
    read->ok = FillThreadContext(read->thread.Get(), &read->context, wow64);
  });
  if (result != BoundedCallResult::kDone) {
    if (result == BoundedCallResult::kTimedOut) {
      LOG(ERROR) << "GetThreadContext did not return within " << timeout_ms << " ms";
    }
    return false;
  }
  if (!read->ok) return false;
  // The record's offset stays right: moving the vector keeps its buffer.
  *context = std::move(read->context);
  return true;
}

// A thread the reader opened and perhaps suspended: resumed by Resume, or on
// destruction if a step in between gave up on it.
struct SuspendedThread {
  SuspendedThread() = default;
  SuspendedThread(SuspendedThread&& other) noexcept
      : handle(std::move(other.handle)), suspended(std::exchange(other.suspended, false)) {}
  SuspendedThread& operator=(SuspendedThread&&) = delete;
  ~SuspendedThread() {
    if (suspended) ::ResumeThread(handle.Get());
  }
  bool Resume() {
    suspended = false;
    if (::ResumeThread(handle.Get()) == static_cast<DWORD>(-1)) {
      PLOG(ERROR) << "ResumeThread";
      return false;
    }
    return true;
  }

  base::win::ScopedHandle handle;
  bool suspended = false;
};

// The reader's own thread cannot be suspended: capture it in place.
__attribute__((noinline)) void CaptureOwnContext(ThreadContext* context) {
  AllocateContext(context, sizeof(CONTEXT));
  auto* record = context->context<CONTEXT>();
  ::RtlCaptureContext(record);
  record->ContextFlags = 0x0010000F;
  record->Dr0 = record->Dr1 = record->Dr2 = record->Dr3 = record->Dr6 = record->Dr7 = 0;
  context->initialized = true;
}

TimeValue FiletimeToTimeValueEpoch(const FILETIME& filetime) {
  const uint64_t ticks =
      static_cast<uint64_t>(filetime.dwHighDateTime) << 32 | filetime.dwLowDateTime;
  constexpr int64_t kEpochDeltaMicroseconds = 11644473600000000ll;
  const int64_t microseconds = static_cast<int64_t>(ticks / 10) - kEpochDeltaMicroseconds;
  TimeValue value;
  value.seconds = microseconds / 1000000;
  value.microseconds = static_cast<int32_t>(microseconds % 1000000);
  return value;
}

TimeValue FiletimeToTimeValueDuration(const FILETIME& filetime) {
  const uint64_t ticks =
      static_cast<uint64_t>(filetime.dwHighDateTime) << 32 | filetime.dwLowDateTime;
  TimeValue value;
  value.seconds = static_cast<int64_t>(ticks / 10000000);
  value.microseconds = static_cast<int32_t>((ticks / 10) % 1000000);
  return value;
}

}  // namespace

bool ProcessReaderWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state) {
  process_ = process;
  suspension_state_ = suspension_state;
  if (!process_info_.Initialize(process)) return false;
  process_memory_.Initialize(process, &process_info_);
  return true;
}

const std::vector<ProcessReaderWin::Thread>& ProcessReaderWin::Threads() {
  if (initialized_threads_) return threads_;
  initialized_threads_ = true;
  ReadThreadData(process_info_.IsWow64());
  return threads_;
}

const std::vector<ProcessInfo::Module>& ProcessReaderWin::Modules() {
  if (!process_info_.Modules(&modules_)) LOG(ERROR) << "couldn't retrieve modules";
  return modules_;
}

void ProcessReaderWin::DecrementThreadSuspendCounts(uint64_t except_thread_id) {
  Threads();
  for (Thread& thread : threads_) {
    if (thread.id != except_thread_id && thread.suspend_count > 0) --thread.suspend_count;
  }
}

void ProcessReaderWin::ReadThreadData(bool is_64_reading_32) {
  NtQuerySystemInformationFunction query = GetNtQuerySystemInformation();
  NtOpenThreadFunction open_thread = GetNtOpenThread();
  NtQueryInformationThreadFunction query_thread = GetNtQueryInformationThread();
  if (!query || !open_thread || !query_thread) return;

  std::vector<uint8_t> buffer(16384);
  NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ULONG returned = 0;
    status = query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                   &returned);
    if (status != STATUS_INFO_LENGTH_MISMATCH && status != STATUS_BUFFER_TOO_SMALL) break;
    buffer.assign(static_cast<size_t>(returned) + 4096, 0);
  }
  if (!NT_SUCCESS(status)) {
    LOG(ERROR) << "NtQuerySystemInformation" << NtStatusSuffix(status);
    return;
  }

  const DWORD process_id = ::GetProcessId(process_);
  size_t offset = 0;
  const uint8_t* record = nullptr;
  for (;;) {
    if (offset > buffer.size() || buffer.size() - offset < kProcessRecordSize) break;
    const uint8_t* candidate = buffer.data() + offset;
    uint64_t unique_process_id;
    memcpy(&unique_process_id, candidate + 80, sizeof(unique_process_id));
    if (unique_process_id == process_id) {
      record = candidate;
      break;
    }
    uint32_t next;
    memcpy(&next, candidate, sizeof(next));
    if (next == 0) break;
    offset += next;
  }
  if (!record) {
    LOG(ERROR) << "process " << process_id << " not found";
    return;
  }
  uint32_t thread_count;
  memcpy(&thread_count, record + 4, sizeof(thread_count));
  const size_t record_offset = record - buffer.data();
  const size_t room = (buffer.size() - record_offset - kProcessRecordSize) / kThreadEntrySize;
  thread_count = static_cast<uint32_t>(std::min<size_t>(thread_count, room));

  // Every thread is asked to stop before any context is read: a thread
  // acknowledges its suspension only when it next runs, and in a busy target
  // (thousands of short threads) waiting for each in turn adds those waits up.
  // Asked all at once, they stop side by side. Each is resumed as soon as its
  // context is read, and on every path out (the handle's owner resumes it).
  struct Pending {
    Thread thread;
    SuspendedThread handle;
    bool is_self = false;  // a process reading itself: captured in place
  };
  const bool reading_self = ::GetProcessId(process_) == ::GetCurrentProcessId();
  // Set once every thread has been asked to stop: together they have this
  // long to hand over their registers, and any one at least the floor.
  ULONGLONG deadline = 0;
  BoundedWorker context_reader;
  auto finish = [&](Pending& item) {
    Thread& thread = item.thread;
    const HANDLE thread_handle = item.handle.handle.Get();
    uint64_t basic[6] = {};  // THREAD_BASIC_INFORMATION, 48 bytes
    status = query_thread(thread_handle, kThreadBasicInformation, basic, sizeof(basic), nullptr);
    if (!NT_SUCCESS(status)) {
      LOG(ERROR) << "NtQueryInformationThread" << NtStatusSuffix(status);
      if (item.handle.suspended) item.handle.Resume();
      threads_without_context_.push_back(thread.id);
      return;
    }
    thread.teb_address = basic[1];
    thread.teb_size = Traits64::kTebSize;

    if (item.is_self) {
      CaptureOwnContext(&thread.context);
    } else {
      bool have_context = false;
      if (thread.teb_address == 0) {
        // Under Wine a thread that has not yet run has no TEB, and its
        // registers come only once it runs: not while its creator is held.
        LOG(WARNING) << "thread " << thread.id << " has not yet run";
      } else if (reading_self) {
        // No helper thread while one of ours is held: it may hold the loader
        // lock that a new thread needs. Our own threads hand over at once.
        have_context = FillThreadContext(thread_handle, &thread.context, is_64_reading_32);
      } else {
        const ULONGLONG now = ::GetTickCount64();
        const DWORD wait = static_cast<DWORD>(
            std::max<ULONGLONG>(deadline > now ? deadline - now : 0, kContextFloorMs));
        have_context = ReadContextWithin(&context_reader, thread_handle, is_64_reading_32, wait,
                                         &thread.context);
      }
      if (!item.handle.Resume() || !have_context) {
        threads_without_context_.push_back(thread.id);
        return;
      }
    }

    StructBytes tib(Traits64::kNtTibSize);
    if (process_memory_.Read(thread.teb_address, tib.size(), tib.data())) {
      WinVMAddress base = tib.Pointer<Traits64>(Traits64::kNtTibStackBase);
      WinVMAddress limit = tib.Pointer<Traits64>(Traits64::kNtTibStackLimit);
      if (is_64_reading_32) {
        // The 64-bit TEB's first field leads to the 32-bit TEB.
        thread.teb_address = tib.Pointer<Traits64>(0);
        thread.teb_size = Traits32::kTebSize;
        StructBytes tib32(Traits32::kNtTibSize);
        base = limit = 0;
        if (process_memory_.Read(thread.teb_address, tib32.size(), tib32.data())) {
          base = tib32.Pointer<Traits32>(Traits32::kNtTibStackBase);
          limit = tib32.Pointer<Traits32>(Traits32::kNtTibStackLimit);
        }
      }
      thread.stack_region_address = limit;
      if (limit > base) {
        LOG(ERROR) << "invalid stack range: " << base << " - " << limit;
        thread.stack_region_size = 0;
      } else {
        thread.stack_region_size = base - limit;
      }
    }

    if (GetThreadDescriptionFunction describe = GetGetThreadDescription()) {
      base::win::ScopedLocalAlloc<wchar_t*> description;
      const HRESULT hr = describe(thread_handle, description.Receive());
      if (SUCCEEDED(hr)) {
        if (description.is_valid()) thread.name = base::WideToUTF8(description.Get());
      } else {
        LOG(WARNING) << "GetThreadDescription" << logging::SystemErrorSuffix(hr);
      }
    }
    threads_.push_back(std::move(thread));
  };

  std::vector<Pending> pending;
  pending.reserve(thread_count);
  for (uint32_t i = 0; i < thread_count; ++i) {
    const uint8_t* entry = record + kProcessRecordSize + i * kThreadEntrySize;
    CLIENT_ID client_id;
    memcpy(&client_id, entry + 40, sizeof(client_id));
    int32_t priority;
    memcpy(&priority, entry + 56, sizeof(priority));
    const uint64_t thread_id = reinterpret_cast<uintptr_t>(client_id.UniqueThread);

    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    HANDLE raw_thread = nullptr;
    status = open_thread(&raw_thread,
                         THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                         &attributes, &client_id);
    if (!NT_SUCCESS(status)) {
      LOG(ERROR) << "NtOpenThread" << NtStatusSuffix(status);
      continue;
    }
    Pending item;
    item.handle.handle.Set(raw_thread);
    item.thread.id = thread_id;
    item.thread.priority_class = NORMAL_PRIORITY_CLASS;
    item.thread.priority = priority;
    if (reading_self && thread_id == ::GetCurrentThreadId()) {
      item.is_self = true;
      item.thread.suspend_count = 0;
    } else {
      const DWORD previous = ::SuspendThread(item.handle.handle.Get());
      if (previous == static_cast<DWORD>(-1)) {
        PLOG(ERROR) << "SuspendThread";
        continue;
      }
      item.handle.suspended = true;
      if (suspension_state_ == ProcessSuspensionState::kSuspended) {
        if (previous == 0) {
          LOG(WARNING) << "Thread " << thread_id
                       << " should be suspended, but previous_suspend_count is " << 0;
          item.thread.suspend_count = 0;
        } else {
          item.thread.suspend_count = previous - 1;
        }
      } else {
        item.thread.suspend_count = previous;
      }
    }
    // Reading itself, a process must not hold its other threads while it
    // allocates (one of them may own the heap's lock): one at a time then.
    if (reading_self) {
      finish(item);
    } else {
      pending.push_back(std::move(item));
    }
  }

  deadline = ::GetTickCount64() + kContextDeadlineMs;
  for (Pending& item : pending) finish(item);
}

bool ProcessReaderWin::StartTime(TimeValue* start_time) const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *start_time = FiletimeToTimeValueEpoch(creation);
  return true;
}

bool ProcessReaderWin::CPUTimes(TimeValue* user_time, TimeValue* system_time) const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *user_time = FiletimeToTimeValueDuration(user);
  *system_time = FiletimeToTimeValueDuration(kernel);
  return true;
}

ScopedProcessSuspend::ScopedProcessSuspend(HANDLE process) {
  NtSuspendProcessFunction suspend = GetNtSuspendProcess();
  if (!suspend) return;
  const NTSTATUS status = suspend(process);
  if (!NT_SUCCESS(status)) {
    LOG(ERROR) << "NtSuspendProcess" << NtStatusSuffix(status);
    return;
  }
  process_ = process;
}

ScopedProcessSuspend::~ScopedProcessSuspend() {
  if (!process_) return;
  NtResumeProcessFunction resume = GetNtResumeProcess();
  if (!resume) return;
  const NTSTATUS status = resume(process_);
  if (!NT_SUCCESS(status) && !(tolerate_termination_ && status == STATUS_PROCESS_IS_TERMINATING)) {
    LOG(ERROR) << "NtResumeProcess" << NtStatusSuffix(status);
  }
}

}  // namespace kestrel
