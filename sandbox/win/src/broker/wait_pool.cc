/*
 * Registers thread-pool waits and keeps each wait handle beside its owner's cookie in one
 * mutex-guarded list, which removal searches and which must be empty at destruction.
 */
#include "sandbox/win/src/broker/wait_pool.h"

#include "base/logging.h"

namespace sandbox {

WaitPool::~WaitPool() {
  std::lock_guard<std::mutex> hold(lock_);
  CHECK(waits_.empty()) << "waits_.empty()";
}

bool WaitPool::AddWait(const void* cookie, HANDLE object, WAITORTIMERCALLBACK callback,
                       void* context) {
  HANDLE wait = nullptr;
  if (!::RegisterWaitForSingleObject(&wait, object, callback, context, INFINITE,
                                     WT_EXECUTEDEFAULT)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject";
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  waits_.push_back({cookie, wait});
  return true;
}

bool WaitPool::RemoveWaits(const void* cookie) {
  std::vector<HANDLE> removed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->cookie == cookie) {
        removed.push_back(it->wait);
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool all_removed = true;
  // This loop runs without lock_, because INVALID_HANDLE_VALUE makes the call block until running
  // callbacks finish, and a callback blocked in AddWait would then never finish. A failure doesn't
  // stop the remaining handles.
  for (HANDLE wait : removed) {
    if (!::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)) {
      PLOG(ERROR) << "UnregisterWaitEx";
      all_removed = false;
    }
  }
  return all_removed;
}

}  // namespace sandbox
