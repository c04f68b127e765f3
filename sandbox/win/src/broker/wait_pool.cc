#include "sandbox/win/src/broker/wait_pool.h"

#include <utility>

#include "base/logging.h"

namespace sandbox {

WaitPool::~WaitPool() {
  std::lock_guard<std::mutex> hold(lock_);
  CHECK(waits_.empty()) << "waits_.empty()";
}

bool WaitPool::AddWait(const void* cookie, HANDLE object, WAITORTIMERCALLBACK callback,
                       void* context) {
  base::win::ScopedPoolWait wait;
  if (!::RegisterWaitForSingleObject(wait.Receive(), object, callback, context, INFINITE,
                                     WT_EXECUTEDEFAULT)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject";
    static_cast<void>(wait.Take());  // nothing was registered
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  waits_.push_back({cookie, std::move(wait)});
  return true;
}

bool WaitPool::RemoveWaits(const void* cookie) {
  std::vector<base::win::ScopedPoolWait> removed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->cookie == cookie) {
        removed.push_back(std::move(it->wait));
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool all_removed = true;
  // Unregistered outside the lock: it waits for callbacks in progress. A
  // refusal is logged by the traits.
  for (base::win::ScopedPoolWait& wait : removed) all_removed = wait.Close() && all_removed;
  return all_removed;
}

}  // namespace sandbox
