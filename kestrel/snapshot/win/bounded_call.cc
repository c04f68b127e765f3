/*
 * Runs a function on a new thread and gives up waiting after a time limit. The function lives on
 * the heap and passes to the thread once that has started, so it survives the caller's return.
 */
#include "kestrel/snapshot/win/bounded_call.h"

#include <memory>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace kestrel {

namespace {

DWORD WINAPI RunWork(void* parameter) {
  // Destroyed before the thread ends, so after kDone the work's captures are already gone.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(parameter));
  (*work)();
  return 0;
}

}  // namespace

BoundedCallResult CallWithin(DWORD timeout_ms, std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  // A small stack: the work is one system call, and a dump may start many.
  constexpr SIZE_T kStackReservation = 256 * 1024;
  // Passes the bare pointer while owned keeps it, so a failed start still frees the work.
  base::win::ScopedHandle thread(::CreateThread(nullptr, kStackReservation, RunWork, owned.get(),
                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.is_valid()) {
    PLOG(ERROR) << "CreateThread";
    return BoundedCallResult::kNotRun;
  }
  owned.release();  // the thread frees it
  switch (::WaitForSingleObject(thread.Get(), timeout_ms)) {
    case WAIT_OBJECT_0:
      return BoundedCallResult::kDone;
    case WAIT_TIMEOUT:
      return BoundedCallResult::kTimedOut;
    // The thread may still be running after a failed wait, so this counts as a time-out.
    default:
      PLOG(ERROR) << "WaitForSingleObject";
      return BoundedCallResult::kTimedOut;
  }
}

}  // namespace kestrel
