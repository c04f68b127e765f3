// Runs work on a helper thread and waits for each piece only so long: for
// system calls that may never return (under Wine, GetThreadContext of a thread
// that has not yet run waits until it runs, which may be never while its
// process is suspended). A piece that times out keeps the helper: it is left
// to end on its own, and the next piece gets a new helper. So the work must
// own everything it touches.
#ifndef KESTREL_SNAPSHOT_WIN_BOUNDED_WORKER_H_
#define KESTREL_SNAPSHOT_WIN_BOUNDED_WORKER_H_

#include <windows.h>

#include <functional>
#include <memory>

#include "base/win/scoped_handle.h"

namespace kestrel {

enum class BoundedCallResult {
  kDone,      // the work returned within the time
  kTimedOut,  // still running; it ends, and frees what it owns, on its own
  kNotRun,    // no helper thread could be started
};

class BoundedWorker {
 public:
  BoundedWorker() = default;
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;
  // Ends and joins an idle helper; one left with timed-out work is not waited for.
  ~BoundedWorker();

  BoundedCallResult Run(DWORD timeout_ms, std::function<void()> work);

 private:
  struct Channel;
  static DWORD WINAPI Serve(void* channel);
  bool Start();

  std::shared_ptr<Channel> channel_;  // shared with the helper
  base::win::ScopedHandle thread_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_BOUNDED_WORKER_H_
