#include "kestrel/snapshot/win/bounded_worker.h"

#include <mutex>

#include "base/logging.h"

namespace kestrel {

struct BoundedWorker::Channel {
  base::win::ScopedHandle request;   // auto-reset: work or quit posted
  base::win::ScopedHandle finished;  // auto-reset: the posted work returned
  std::mutex lock;
  std::function<void()> work;
  bool busy = false;       // work posted and not yet returned
  bool abandoned = false;  // the caller stopped waiting: end after this work
  bool quit = false;
};

DWORD WINAPI BoundedWorker::Serve(void* parameter) {
  std::shared_ptr<Channel> channel(std::move(*static_cast<std::shared_ptr<Channel>*>(parameter)));
  delete static_cast<std::shared_ptr<Channel>*>(parameter);
  for (;;) {
    ::WaitForSingleObject(channel->request.Get(), INFINITE);
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> hold(channel->lock);
      if (channel->quit) return 0;
      work = std::move(channel->work);
    }
    work();
    work = nullptr;  // what the work owns goes now, not with the next piece
    // Signalled under the lock, so that a caller that sees the work returned
    // also finds the signal set.
    std::lock_guard<std::mutex> hold(channel->lock);
    channel->busy = false;
    if (channel->abandoned) return 0;
    ::SetEvent(channel->finished.Get());
  }
}

bool BoundedWorker::Start() {
  auto channel = std::make_shared<Channel>();
  channel->request.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  channel->finished.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!channel->request.is_valid() || !channel->finished.is_valid()) {
    PLOG(ERROR) << "CreateEvent";
    return false;
  }
  auto* parameter = new std::shared_ptr<Channel>(channel);
  // A small stack: each piece of work is one system call.
  constexpr SIZE_T kStackReservation = 256 * 1024;
  thread_.Set(::CreateThread(nullptr, kStackReservation, Serve, parameter,
                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread_.is_valid()) {
    PLOG(ERROR) << "CreateThread";
    delete parameter;
    return false;
  }
  channel_ = std::move(channel);
  return true;
}

BoundedCallResult BoundedWorker::Run(DWORD timeout_ms, std::function<void()> work) {
  if (!channel_ && !Start()) return BoundedCallResult::kNotRun;
  {
    std::lock_guard<std::mutex> hold(channel_->lock);
    channel_->work = std::move(work);
    channel_->busy = true;
  }
  ::SetEvent(channel_->request.Get());
  if (::WaitForSingleObject(channel_->finished.Get(), timeout_ms) == WAIT_OBJECT_0) {
    return BoundedCallResult::kDone;
  }
  std::shared_ptr<Channel> channel = channel_;
  std::lock_guard<std::mutex> hold(channel->lock);
  if (!channel->busy) {
    // Returned between the time-out and the lock: take back its signal.
    ::WaitForSingleObject(channel->finished.Get(), 0);
    return BoundedCallResult::kDone;
  }
  channel->abandoned = true;
  channel_.reset();
  thread_.Close();
  return BoundedCallResult::kTimedOut;
}

BoundedWorker::~BoundedWorker() {
  if (!channel_) return;
  {
    std::lock_guard<std::mutex> hold(channel_->lock);
    channel_->quit = true;
  }
  ::SetEvent(channel_->request.Get());
  ::WaitForSingleObject(thread_.Get(), INFINITE);
}

}  // namespace kestrel
