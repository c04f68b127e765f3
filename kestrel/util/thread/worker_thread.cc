/*
 * Runs the delegate on one thread that sleeps on a semaphore between passes. DoWorkNow and Stop
 * each set a flag first and then release the semaphore, so the woken loop finds the new state.
 * Start drains old releases before it creates the thread.
 */
#include "kestrel/util/thread/worker_thread.h"

#include <cmath>

#include "base/logging.h"

namespace kestrel {
namespace {

DWORD ToMilliseconds(double seconds) {
  // Rounding up keeps a short wait from becoming none: 0.0001 seconds gives 1 ms, not 0.
  const double ms = std::ceil(seconds * 1000.0);
  // INFINITE itself is 0xFFFFFFFF; anything that long is as good as for ever.
  return ms >= static_cast<double>(INFINITE) ? INFINITE : static_cast<DWORD>(ms);
}

}  // namespace

WorkerThread::WorkerThread(double work_interval, Delegate* delegate)
    : work_interval_(work_interval), delegate_(delegate) {}

WorkerThread::~WorkerThread() { Stop(); }

bool WorkerThread::Start(double initial_delay) {
  CHECK(!thread_.is_valid());
  initial_delay_ = initial_delay;
  // Kept until destruction, so that DoWorkNow racing with Stop never signals
  // a closed handle.
  if (!semaphore_.is_valid()) {
    semaphore_.Set(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
    if (!semaphore_.is_valid()) {
      PLOG(ERROR) << "CreateSemaphore";
      return false;
    }
  }
  // Signals left from an earlier run would cut the first wait short.
  while (::WaitForSingleObject(semaphore_.Get(), 0) == WAIT_OBJECT_0) {
  }
  do_work_now_.store(false);
  running_.store(true);
  thread_.Set(::CreateThread(nullptr, 0, &WorkerThread::ThreadMain, this, 0, nullptr));
  if (!thread_.is_valid()) {
    PLOG(ERROR) << "CreateThread";
    running_.store(false);
    return false;
  }
  return true;
}

void WorkerThread::Stop() {
  // The exchange lets one caller through, so a second Stop, or one without a Start, does nothing.
  if (!running_.exchange(false)) return;
  // If a pass is running, this count stays and ends the wait that follows it.
  if (!::ReleaseSemaphore(semaphore_.Get(), 1, nullptr)) PLOG(ERROR) << "ReleaseSemaphore";
  if (::WaitForSingleObject(thread_.Get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(ERROR) << "WaitForSingleObject";
  }
  thread_.Close();
}

void WorkerThread::DoWorkNow() {
  do_work_now_.store(true);
  if (semaphore_.is_valid() && !::ReleaseSemaphore(semaphore_.Get(), 1, nullptr)) {
    PLOG(ERROR) << "ReleaseSemaphore";
  }
}

DWORD WINAPI WorkerThread::ThreadMain(void* self) {
  static_cast<WorkerThread*>(self)->Run();
  return 0;
}

void WorkerThread::Wait(double seconds) {
  if (!(seconds > 0)) return;
  const DWORD result = ::WaitForSingleObject(semaphore_.Get(), ToMilliseconds(seconds));
  if (result == WAIT_FAILED) PLOG(ERROR) << "WaitForSingleObject";
}

void WorkerThread::Run() {
  Wait(initial_delay_);
  // The second flag gives a request made just before Stop its pass.
  while (running_.load() || do_work_now_.load()) {
    delegate_->DoWork(this);
    // A request made during the pass loses its flag here but not its semaphore count, so the next
    // wait ends at once and, unless stopped, the loop runs again.
    do_work_now_.store(false);
    Wait(work_interval_);
  }
}

}  // namespace kestrel
