/*
 * Keeps the scopes as a linked list headed by a global pointer; the static methods work on the
 * head, whichever object that is. The destructor also runs the head's callbacks and then makes its
 * own predecessor the head, so scopes must be destroyed in the reverse order of their
 * construction.
 */
#include "base/at_exit.h"

#include "base/logging.h"

namespace base {
namespace {
AtExitManager* g_top_manager = nullptr;
}  // namespace

AtExitManager::AtExitManager() : next_manager_(g_top_manager) { g_top_manager = this; }

AtExitManager::~AtExitManager() {
  if (!g_top_manager) {
    CHECK(false) << "Tried to ~AtExitManager without an AtExitManager";
    return;
  }
  ProcessCallbacksNow();
  g_top_manager = next_manager_;
}

void AtExitManager::RegisterCallback(Callback callback) {
  if (!g_top_manager) {
    CHECK(false) << "Tried to RegisterCallback without an AtExitManager";
    return;
  }
  std::lock_guard<std::mutex> hold(g_top_manager->lock_);
  g_top_manager->stack_.push_back(std::move(callback));
}

void AtExitManager::ProcessCallbacksNow() {
  if (!g_top_manager) {
    CHECK(false) << "Tried to ProcessCallbacksNow without an AtExitManager";
    return;
  }
  std::vector<Callback> callbacks;
  {
    // Taking the list and dropping the lock before any call lets a callback register another
    // without deadlocking on the non-recursive mutex.
    std::lock_guard<std::mutex> hold(g_top_manager->lock_);
    callbacks.swap(g_top_manager->stack_);
  }
  // Callbacks may register more; those run too, newest first.
  while (!callbacks.empty()) {
    Callback callback = std::move(callbacks.back());
    callbacks.pop_back();
    callback();
    std::lock_guard<std::mutex> hold(g_top_manager->lock_);
    // Added at the back, so they run before the older ones still waiting.
    for (auto& added : g_top_manager->stack_) callbacks.push_back(std::move(added));
    g_top_manager->stack_.clear();
  }
}

}  // namespace base
