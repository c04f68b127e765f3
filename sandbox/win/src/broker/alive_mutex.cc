/*
 * Provides one process-wide mutex that stays owned until the process ends. Ownership belongs to a
 * thread, so a keeper thread creates the mutex and then sleeps for ever, while the first caller
 * waits for it to report back.
 */
#include "sandbox/win/src/broker/alive_mutex.h"

#include <mutex>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace sandbox {

namespace {

struct KeeperStart {
  base::win::ScopedHandle ready;
  HANDLE mutex = nullptr;
};

DWORD WINAPI KeepAliveMutex(void* param) {
  auto* start = static_cast<KeeperStart*>(param);
  // TRUE makes this thread the owner; if it returned, the mutex would be abandoned.
  start->mutex = ::CreateMutexW(nullptr, TRUE, nullptr);
  if (!start->mutex) PLOG(ERROR) << "CreateMutexW";
  const bool created = start->mutex != nullptr;
  ::SetEvent(start->ready.Get());  // START may be gone after this
  if (!created) return 1;
  for (;;) ::SleepEx(INFINITE, FALSE);
}

HANDLE CreateHeldMutex() {
  KeeperStart start;
  start.ready.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!start.ready.is_valid()) {
    PLOG(ERROR) << "CreateEventW";
    return nullptr;
  }
  base::win::ScopedHandle thread(::CreateThread(nullptr, 64 * 1024, &KeepAliveMutex, &start,
                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.is_valid()) {
    PLOG(ERROR) << "CreateThread";
    return nullptr;
  }
  ::WaitForSingleObject(start.ready.Get(), INFINITE);
  // Read only after the event, when the keeper has finished with START.
  return start.mutex;
}

}  // namespace

HANDLE GetBrokerAliveMutex() {
  static std::once_flag once;
  static HANDLE mutex = nullptr;
  // A failure is kept as well: later calls return null without another try.
  std::call_once(once, [] { mutex = CreateHeldMutex(); });
  return mutex;
}

}  // namespace sandbox
