// Runs work on a thread of its own and waits for it only so long: for system
// calls that may never return (under Wine, GetThreadContext of a thread that
// has not yet run waits until it runs, which may be never while its process
// is suspended). On time-out the thread is left to end on its own, so the
// work must own everything it touches.
#ifndef KESTREL_SNAPSHOT_WIN_BOUNDED_CALL_H_
#define KESTREL_SNAPSHOT_WIN_BOUNDED_CALL_H_

#include <windows.h>

#include <functional>

namespace kestrel {

enum class BoundedCallResult {
  kDone,      // `work` returned within the time
  kTimedOut,  // still running; it ends, and frees what it owns, on its own
  kNotRun,    // no thread could be started
};

BoundedCallResult CallWithin(DWORD timeout_ms, std::function<void()> work);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_BOUNDED_CALL_H_
