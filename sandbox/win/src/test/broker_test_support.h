// Pieces of the programs that launch themselves as sandboxed children through
// the broker services: the broker's side of a test, benchmark or probe.
#ifndef SANDBOX_WIN_SRC_TEST_BROKER_TEST_SUPPORT_H_
#define SANDBOX_WIN_SRC_TEST_BROKER_TEST_SUPPORT_H_

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/broker_services.h"

namespace sandbox::test {

// This program's own path, which the children run.
inline std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// A child's scenario argument, "name|arg|arg...", in its parts.
inline std::vector<std::wstring> Split(const std::wstring& text) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (size_t bar; (bar = text.find(L'|', start)) != std::wstring::npos; start = bar + 1)
    parts.push_back(text.substr(start, bar - start));
  parts.push_back(text.substr(start));
  return parts;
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

// Serves one message on a pipe and keeps it.
class OneMessagePipe {
 public:
  explicit OneMessagePipe(const std::wstring& name)
      : name_(name),
        pipe_(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 4096,
                                 0, nullptr)) {
    if (pipe_.is_valid()) server_ = std::thread([this] { Serve(); });
  }
  ~OneMessagePipe() { Finish(); }
  bool is_valid() const { return pipe_.is_valid(); }
  // Once the client is gone: what it wrote, or empty.
  std::string Message() {
    Finish();
    return message_;
  }
  ULONG ClientProcessId() {
    Finish();
    return client_process_id_;
  }

 private:
  void Finish() {
    if (!server_.joinable()) return;
    // Unblocks a server still waiting for a client; refused when one came.
    base::win::ScopedHandle poke(
        ::CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    poke.Close();
    server_.join();
  }

  void Serve() {
    if (!::ConnectNamedPipe(pipe_.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
      return;
    ::GetNamedPipeClientProcessId(pipe_.get(), &client_process_id_);
    char buffer[256];
    DWORD read = 0;
    if (::ReadFile(pipe_.get(), buffer, sizeof(buffer), &read, nullptr))
      message_.assign(buffer, read);
  }

  std::wstring name_;
  base::win::ScopedHandle pipe_;
  std::thread server_;
  std::string message_;
  ULONG client_process_id_ = 0;
};

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_BROKER_TEST_SUPPORT_H_
