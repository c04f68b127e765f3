// Pieces of the programs that launch themselves as sandboxed children through
// the broker services: the broker's side of a test, benchmark or probe.
#ifndef SANDBOX_WIN_SRC_BROKER_TEST_SUPPORT_H_
#define SANDBOX_WIN_SRC_BROKER_TEST_SUPPORT_H_

#include <windows.h>

#include <string>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker_services.h"

namespace sandbox::test {

// This program's own path, which the children run.
inline std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Runs each task and its reply at once, on the caller's thread, so that a
// spawn has finished when SpawnTargetAsync returns.
class InlineDelegate final : public BrokerDelegate {
 public:
  void PostTaskAndReply(const base::Location*, BrokerTask* task, BrokerTask* reply) override {
    task->Run();
    task->ScalarDeletingDestructor(1);
    reply->Run();
    reply->ScalarDeletingDestructor(1);
  }
  void BeforeTargetProcessCreateOnCreationThread() override {}
  void OnCreateThreadActionCreateFailure(DWORD) override {}
  void OnCreateThreadActionDuplicateFailure(DWORD) override {}
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~InlineDelegate() = default;
};

// What one spawn produced; the child's main thread is still suspended.
struct Spawned {
  SandboxResult result = kGenericError;
  DWORD last_error = 0;
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;
  DWORD process_id = 0;
};

class KeepSpawn final : public SpawnCallback {
 public:
  explicit KeepSpawn(Spawned* spawned) : spawned_(spawned) {}
  void OnSpawned(const PROCESS_INFORMATION* info, DWORD last_error, SandboxResult result) override {
    spawned_->result = result;
    spawned_->last_error = last_error;
    spawned_->process.Set(info->hProcess);
    spawned_->thread.Set(info->hThread);
    spawned_->process_id = info->dwProcessId;
  }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~KeepSpawn() = default;
  Spawned* spawned_;
};

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_BROKER_TEST_SUPPORT_H_
