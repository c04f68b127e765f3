// Thread-pool waits grouped by an owner's cookie, so that an owner can remove
// all of its waits at once and know that none of its callbacks still runs.
#ifndef SANDBOX_WIN_SRC_BROKER_WAIT_POOL_H_
#define SANDBOX_WIN_SRC_BROKER_WAIT_POOL_H_

#include <windows.h>

#include <mutex>
#include <vector>

namespace sandbox {

class WaitPool {
 public:
  WaitPool() = default;
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;
  // Owners remove their waits before the pool goes.
  ~WaitPool();

  // CALLBACK runs on a pool thread each time OBJECT is signalled.
  bool AddWait(const void* cookie, HANDLE object, WAITORTIMERCALLBACK callback, void* context);
  // Unregisters every wait of COOKIE, waiting for callbacks in progress.
  // Must not be called from one of those callbacks.
  bool RemoveWaits(const void* cookie);

 private:
  struct Entry {
    const void* cookie;
    HANDLE wait;
  };
  std::mutex lock_;
  std::vector<Entry> waits_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_WAIT_POOL_H_
