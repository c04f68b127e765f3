#include "base/threading/thread.h"

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace base {

namespace {

// Declared by newer SDKs only; looked up so that an older kernel32 merely
// leaves the thread unnamed.
void SetThreadName(HANDLE thread, const std::string& name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description =
      reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  // Wine answers with a success code other than S_OK.
  if (FAILED(set_description(thread, UTF8ToWide(name).c_str()))) {
    LOG(WARNING) << "SetThreadDescription failed for " << name;
  }
}

}  // namespace

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() { Stop(); }

bool Thread::StartWithOptions(const Options& options) {
  std::lock_guard<std::mutex> hold(lock_);
  if (thread_.is_valid()) return false;
  if (!port_.is_valid()) {
    port_.Set(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port_.is_valid()) {
      PLOG(ERROR) << "CreateIoCompletionPort";
      return false;
    }
  }
  accepting_ = true;
  quit_ = false;
  // Named before it runs, so the name is there as soon as Start returns.
  thread_.Set(::CreateThread(nullptr, options.stack_size, &Thread::ThreadMain, this,
                             CREATE_SUSPENDED, &thread_id_));
  if (!thread_.is_valid()) {
    PLOG(ERROR) << "CreateThread";
    accepting_ = false;
    thread_id_ = 0;
    return false;
  }
  SetThreadName(thread_.Get(), name_);
  if (::ResumeThread(thread_.Get()) == static_cast<DWORD>(-1)) {
    PLOG(ERROR) << "ResumeThread";
    ::TerminateThread(thread_.Get(), 0);
    thread_.Close();
    accepting_ = false;
    thread_id_ = 0;
    return false;
  }
  return true;
}

void Thread::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!thread_.is_valid()) return;
    accepting_ = false;
    quit_ = true;
  }
  if (!::PostQueuedCompletionStatus(port_.Get(), 0, 0, nullptr)) {
    PLOG(ERROR) << "PostQueuedCompletionStatus";
  }
  // Joining ourselves would never return.
  CHECK(::GetCurrentThreadId() != thread_id_);
  ::WaitForSingleObject(thread_.Get(), INFINITE);
  std::lock_guard<std::mutex> hold(lock_);
  thread_.Close();
  thread_id_ = 0;
  queue_.clear();
}

bool Thread::IsRunning() const {
  std::lock_guard<std::mutex> hold(lock_);
  return thread_.is_valid() && accepting_;
}

DWORD Thread::GetThreadId() const {
  std::lock_guard<std::mutex> hold(lock_);
  return thread_id_;
}

bool Thread::PostTask(const Location& from_here, OnceClosure task) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!accepting_) return false;
    queue_.push_back({from_here, std::move(task)});
  }
  if (!::PostQueuedCompletionStatus(port_.Get(), 0, 0, nullptr)) {
    PLOG(ERROR) << "PostQueuedCompletionStatus";
    return false;
  }
  return true;
}

bool Thread::RunsTasksInCurrentSequence() const { return ::GetCurrentThreadId() == GetThreadId(); }

DWORD WINAPI Thread::ThreadMain(void* self) {
  static_cast<Thread*>(self)->Run();
  return 0;
}

void Thread::Run() {
  for (;;) {
    PendingTask next;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else if (quit_) {
        return;
      }
    }
    if (next.task) {
      next.task();
      continue;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!::GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped, INFINITE) &&
        overlapped == nullptr) {
      PLOG(ERROR) << "GetQueuedCompletionStatus";
      return;
    }
  }
}

}  // namespace base
