/*
 * Chooses the process's handle verifier on first use and implements the one built into this
 * module. GetHandleVerifier returns the installed verifier or has InstallVerifier pick one: the
 * executable's if it exports its own, else a new one. Tracking calls record owners and stacks in a
 * table under g_lock, and a mismatch goes to Report, which ends the process. Closing does not
 * consult that table, but a refused close is fatal too.
 */
#include "base/win/scoped_handle_verifier.h"

#include <cstring>

#include "base/logging.h"

namespace base::win {
namespace {

// One lock for the table and for installing the verifier.
SRWLOCK g_lock = SRWLOCK_INIT;
HandleVerifier* g_active_verifier = nullptr;
// Per thread, so that a close in progress on one thread does not silence OnHandleBeingClosed on
// another.
thread_local bool t_closing = false;

class AutoLock {
 public:
  AutoLock() { ::AcquireSRWLockExclusive(&g_lock); }
  ~AutoLock() { ::ReleaseSRWLockExclusive(&g_lock); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
};

using GetHandleVerifierFn = HandleVerifier* (*)();

// Finds the module by the address of this very function, which gives the DLL when the code is
// linked into one. The reference count is left alone, so there is nothing to release.
HMODULE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&ThisModule), &module);
  return module;
}

void InstallVerifier() {
  auto exported = reinterpret_cast<GetHandleVerifierFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  HandleVerifier* chosen = nullptr;
  // Without an export there is nothing to share, so this module gets a verifier that closes
  // handles but tracks none.
  if (!exported) {
    chosen = new ScopedHandleVerifier(false);
  } else if (exported == &GetHandleVerifier) {
    chosen = new ScopedHandleVerifier(true);
  } else {
    chosen = exported();
  }
  AutoLock hold;
  // Another thread may have won; its verifier stays and ours leaks (never freed anyway).
  if (!g_active_verifier) g_active_verifier = chosen;
}

}  // namespace

ScopedHandleVerifier::ScopedHandleVerifier(bool enabled) : enabled_(enabled) {}

bool ScopedHandleVerifier::CloseHandle(HANDLE handle) {
  const bool was_closing = t_closing;
  // Lets OnHandleBeingClosed ignore a close that the verifier itself is making on this thread. The
  // earlier value is put back afterwards, so nested closes keep the mark.
  if (enabled_) t_closing = true;
  const BOOL closed = ::CloseHandle(handle);
  // Read at once, before another call can overwrite it.
  const DWORD error = ::GetLastError();
  t_closing = was_closing;
  if (!closed) {
    logging::Win32ErrorLogMessage(__FILE__, __LINE__, logging::LOGGING_FATAL, error).stream()
        << "Check failed: ::CloseHandle(handle). CloseHandle failed";
  }
  return true;
}

void ScopedHandleVerifier::StartTracking(HANDLE handle, const void* owner, const void* pc1,
                                         const void* pc2) {
  if (!enabled_) return;
  // The stack is captured before the lock is taken, which keeps the locked part short.
  debug::StackTrace stack;
  const DWORD thread_id = ::GetCurrentThreadId();
  AutoLock hold;
  // try_emplace leaves an existing record untouched, so the report for a duplicate shows where the
  // handle was first tracked.
  auto [it, inserted] =
      handles_.try_emplace(handle, TrackingRecord{owner, pc1, pc2, stack, thread_id});
  if (!inserted) Report(kHandleAlreadyTracked, &it->second.stack);
}

void ScopedHandleVerifier::StopTracking(HANDLE handle, const void* owner, const void*,
                                        const void*) {
  if (!enabled_) return;
  AutoLock hold;
  auto it = handles_.find(handle);
  // Report does not return, so the lines below run only with a found record.
  if (it == handles_.end()) Report(kHandleNotTracked, nullptr);
  if (it->second.owner != owner) Report(kHandleWrongOwner, &it->second.stack);
  handles_.erase(it);
}

// Records already made stay in the table, but the tracking methods return before looking at them.
// CloseHandle goes on closing.
void ScopedHandleVerifier::Disable() { enabled_ = false; }

void ScopedHandleVerifier::OnHandleBeingClosed(HANDLE handle, int operation) {
  if (!enabled_ || t_closing) return;
  AutoLock hold;
  auto it = handles_.find(handle);
  if (it != handles_.end()) Report(operation, &it->second.stack);
}

HMODULE ScopedHandleVerifier::GetModule() const { return ThisModule(); }

void ScopedHandleVerifier::Report(int operation, const debug::StackTrace* record_stack) {
  // Copies on this frame so that the crash dump holds both stacks.
  const void* creation[debug::StackTrace::kMaxFrames + 1] = {};
  const void* tracked[debug::StackTrace::kMaxFrames + 1] = {};
  std::memcpy(creation, creation_stack_.frames(), creation_stack_.count() * sizeof(void*));
  if (record_stack)
    std::memcpy(tracked, record_stack->frames(), record_stack->count() * sizeof(void*));
  // The empty asm claims to use both arrays, so the compiler cannot drop the copies as unread.
  asm volatile("" : : "r"(creation), "r"(tracked) : "memory");
  NOTREACHED() << "Handle verifier report, operation " << operation;
  __builtin_unreachable();
}

HandleVerifier* GetCurrentHandleVerifier() {
  {
    // The inner block releases the lock before InstallVerifier takes it again; an SRW lock cannot
    // be acquired twice by one thread.
    AutoLock hold;
    if (g_active_verifier) return g_active_verifier;
  }
  InstallVerifier();
  return g_active_verifier;
}

}  // namespace base::win

base::win::HandleVerifier* GetHandleVerifier() { return base::win::GetCurrentHandleVerifier(); }
