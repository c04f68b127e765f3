#include "app/exit_code_watcher_win.h"

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"

namespace app {

ExitCodeWatcher::ExitCodeWatcher()
    : background_thread_("ExitCodeWatcherThread"),
      stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!stop_event_.is_valid()) PLOG(ERROR) << "CreateEvent";
}

ExitCodeWatcher::~ExitCodeWatcher() {
  // The task may still be waiting on both handles: close them only after it ends.
  background_thread_.Stop();
}

bool ExitCodeWatcher::Initialize(base::win::ScopedHandle process) {
  // Owned handles never hold null or a pseudo-handle, so validity is settled.
  if (!process.is_valid()) return false;
  if (::GetProcessId(process.Get()) == 0) {
    PLOG(ERROR) << "GetProcessId";
    return false;
  }
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process.Get(), &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  process_ = std::move(process);
  return true;
}

bool ExitCodeWatcher::StartWatching() {
  base::Thread::Options options;
  options.message_pump_type = base::Thread::MessagePumpType::kIO;
  if (!background_thread_.StartWithOptions(options)) return false;
  if (!background_thread_.task_runner()->PostTask(FROM_HERE, [this] { WaitForExitCode(); })) {
    background_thread_.Stop();
    return false;
  }
  return true;
}

void ExitCodeWatcher::StopWatching() {
  if (stop_event_.is_valid()) ::SetEvent(stop_event_.Get());
}

void ExitCodeWatcher::WaitForExitCode() {
  HANDLE handles[2] = {process_.Get(), stop_event_.Get()};
  // Without a stop event only the process is waited for.
  const DWORD count = stop_event_.is_valid() ? 2 : 1;
  const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (result != WAIT_OBJECT_0) {
    if (result == WAIT_FAILED) PLOG(ERROR) << "WaitForMultipleObjects";
    return;
  }
  if (!::GetExitCodeProcess(process_.Get(), &exit_code_)) {
    PLOG(ERROR) << "GetExitCodeProcess";
    return;
  }
  // Indistinguishable from a process that is still running.
  if (exit_code_ == STILL_ACTIVE) return;
  base::UmaStabilityHistogramSparse(kBrowserExitCodesHistogramName,
                                    static_cast<int32_t>(exit_code_));
}

}  // namespace app
