// The broker services of the browser process: one per process, made on
// first request. Launches run on the caller's sequence except for process
// creation, which runs on a worker of the delegate; the trackers live on the
// "BrokerEvent" thread.
#ifndef SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_IMPL_H_
#define SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_IMPL_H_

#include <windows.h>

#include <memory>
#include <string>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker/broker_services.h"
#include "sandbox/win/src/broker/private_desktop.h"
#include "sandbox/win/src/broker/wait_pool.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"

namespace sandbox {

// The exit code of the broker when its job thread does not stop.
constexpr DWORD kBrokerJobThreadStuckExitCode = 7014;

class BrokerServicesImpl final : public BrokerServices {
 public:
  // The process's instance, destroyed at exit.
  static BrokerServicesImpl* GetInstance();

  // Tests make their own instances.
  BrokerServicesImpl();
  BrokerServicesImpl(const BrokerServicesImpl&) = delete;
  BrokerServicesImpl& operator=(const BrokerServicesImpl&) = delete;
  ~BrokerServicesImpl();

  // BrokerServices:
  SandboxResult Init(BrokerDelegate* delegate) override;
  SandboxResult InitWithObserver(BrokerDelegate* delegate, TargetEventObserver* observer) override;
  SandboxResult CreatePrivateDesktop(DesktopChoice desktop) override;
  void CloseDesktops() override;
  const wchar_t* DesktopName(DesktopChoice desktop) override;
  LaunchPolicy* NewPolicyWithTag(const char* tag) override;
  LaunchPolicy* NewPolicy() override;
  void SpawnTargetAsync(const wchar_t* command_line, LaunchPolicy* policy,
                        SpawnCallback* callback) override;
  SandboxResult CollectDiagnostics(PolicyDiagnosticsReceiver* receiver) override;
  void SetStartupMitigations(MitigationSet flags) override;
  bool TightenMitigations(MitigationSet flags) override;
  void* ScalarDeletingDestructor(unsigned int flags) override;

 private:
  struct Launch;
  class CreationTask;
  class FinishReply;

  // The steps before the child exists; kOk or the first failure.
  SandboxResult PreSpawn(Launch& launch, DWORD* last_error);
  // On the delegate's worker.
  static void CreateTarget(Launch& launch);
  // Back on the caller's sequence.
  void FinishSpawn(Launch& launch);
  SandboxResult ApplyPolicyToTarget(Launch& launch, DWORD* last_error);

  BrokerDelegate* delegate_ = nullptr;  // owned
  base::win::ScopedHandle job_port_;
  base::win::ScopedHandle job_thread_;
  // Serves every child's IPC channels. Init makes it before the job thread
  // starts; it goes after the thread has ended, with the trackers.
  std::unique_ptr<WaitPool> thread_pool_;
  AlternateDesktops desktops_;
  std::wstring desktop_name_;
  ConfigCache config_cache_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_IMPL_H_
