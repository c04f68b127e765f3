// Records the browser process's exit code in "Stability.BrowserExitCodes"
// from a thread of the crash handler, which outlives the browser.
#ifndef APP_EXIT_CODE_WATCHER_WIN_H_
#define APP_EXIT_CODE_WATCHER_WIN_H_

#include <windows.h>

#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"

namespace app {

inline constexpr char kBrowserExitCodesHistogramName[] = "Stability.BrowserExitCodes";

class ExitCodeWatcher {
 public:
  // Never fails; without a stop event StopWatching does nothing.
  ExitCodeWatcher();
  ExitCodeWatcher(const ExitCodeWatcher&) = delete;
  ExitCodeWatcher& operator=(const ExitCodeWatcher&) = delete;
  // Joins the watcher thread first, which waits for the browser to exit
  // unless StopWatching was called.
  ~ExitCodeWatcher();

  // Takes PROCESS if it is a live process handle with query access. The
  // caller's object is empty afterwards either way.
  bool Initialize(base::win::ScopedHandle process);
  bool StartWatching();
  // Ends the wait without recording.
  void StopWatching();

  const base::win::ScopedHandle& process() const { return process_; }
  const base::Thread& background_thread() const { return background_thread_; }

 private:
  void WaitForExitCode();

  base::win::ScopedHandle process_;
  base::Thread background_thread_;
  DWORD exit_code_ = STILL_ACTIVE;
  base::win::ScopedHandle stop_event_;
};

}  // namespace app

#endif  // APP_EXIT_CODE_WATCHER_WIN_H_
