/*
 * Launches sandboxed children in three stages and keeps watch over them afterwards. PreSpawn
 * checks and prepares on the caller's thread, CreateTarget makes the suspended process on a
 * delegate worker, and FinishSpawn, back on the caller's sequence, writes the policy into the
 * child and reports. One Launch object, shared by the two posted tasks, carries all state between
 * the stages. A successful launch becomes a JobTracker, which is posted to the completion port
 * that the event thread reads. Init has to succeed first, since it makes the port, the pool and
 * that thread.
 */
#include "sandbox/win/src/broker/broker_services_impl.h"

#include <winternl.h>

#include <mutex>
#include <span>
#include <utility>

#include "base/command_line.h"
#include "base/logging.h"
#include "sandbox/win/src/broker/child_interception_setup.h"
#include "sandbox/win/src/broker/dispatch/top_level_dispatcher.h"
#include "sandbox/win/src/broker/job_object.h"
#include "sandbox/win/src/broker/job_tracker.h"
#include "sandbox/win/src/broker/sandbox_tokens.h"
#include "sandbox/win/src/broker/startup_information.h"
#include "sandbox/win/src/broker/target_process.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/process_mitigations.h"

namespace sandbox {
namespace {

// Where the process environment block keeps the app-compatibility data.
constexpr size_t kPebShimDataOffset = 0x2D8;

// A plain pointer, so that a destructor run before exit can clear it and InstanceHolder then finds
// nothing to delete.
BrokerServicesImpl* g_instance = nullptr;

struct InstanceHolder {
  ~InstanceHolder() {
    if (g_instance) g_instance->ScalarDeletingDestructor(1);
  }
};

// Heap block handed to the event thread, which frees it. If the thread cannot be created,
// InitWithObserver frees it instead.
struct JobThreadParams {
  HANDLE port;
  TargetEventObserver* observer;
};

void NameThisThread(const wchar_t* name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time because older Windows versions lack this export; there the thread simply
  // stays unnamed.
  const auto set_description =
      reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(::GetCurrentThread(), name);
}

DWORD WINAPI BrokerEventThread(void* raw_params) {
  NameThisThread(L"BrokerEvent");
  // Copied and freed before the loop starts, because the loop lasts as long as the thread and
  // would otherwise keep the block until the end.
  const JobThreadParams params = *static_cast<JobThreadParams*>(raw_params);
  delete static_cast<JobThreadParams*>(raw_params);
  return RunJobEventLoop(params.port, params.observer);
}

// KEY comes back as the completion key of each message about JOB. FinishSpawn passes the tracker,
// which is how the loop finds the child a message belongs to.
bool AssociateCompletionPort(HANDLE job, HANDLE port, void* key) {
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {key, port};
  return ::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                   sizeof(association));
}

// Levels whose child may start no further process; ApplyPolicyToTarget sets their process limit to
// zero.
bool IsRestrictiveJobLevel(JobLevel level) {
  return level == JobLevel::kLockdown || level == JobLevel::kLimitedUser;
}

// The flags make the call read the name argument as an address inside the module and take no
// reference, so there is nothing to release. On failure the null result differs from the
// executable's handle, and PreSpawn refuses the launch.
HMODULE ModuleOfThisCode() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&ModuleOfThisCode), &module);
  return module;
}

// Overwrites eight bytes in the child's own environment block, so it must run while the child is
// suspended. The block's address belongs to the child's address space and cannot be dereferenced
// here: with a block at 0x10000 the write goes to 0x102D8. A short read or write counts as
// failure.
SandboxResult ZeroAppShim(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic = {};
  ULONG length = 0;
  if (!NT_SUCCESS(::NtQueryInformationProcess(process, ProcessBasicInformation, &basic,
                                              sizeof(basic), &length)) ||
      length != sizeof(basic)) {
    return kAppShimFailed;
  }
  const uint64_t zero = 0;
  SIZE_T written = 0;
  auto* const address = reinterpret_cast<uint8_t*>(basic.PebBaseAddress) + kPebShimDataOffset;
  if (!::WriteProcessMemory(process, address, &zero, sizeof(zero), &written) ||
      written != sizeof(zero)) {
    return kAppShimFailed;
  }
  return kOk;
}

}  // namespace

// Everything one launch carries from the caller through the worker and back.
struct BrokerServicesImpl::Launch {
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  // A callback still set here was never run, as when the delegate drops the reply; it is destroyed
  // without being called.
  ~Launch() {
    if (callback) callback->ScalarDeletingDestructor(1);
  }

  // Runs the callback once, with the child's handles on success.
  void Report() {
    // Stays all zero on failure, so the callee never sees a handle or an id of a child that was
    // ended.
    PROCESS_INFORMATION info = {};
    if (result == kOk) {
      // Take gives up ownership, otherwise the handles would be closed under the callee when the
      // Launch goes.
      info.hProcess = process.Take();
      info.hThread = thread.Take();
      info.dwProcessId = process_id;
      info.dwThreadId = thread_id;
    } else {
      process.Close();
      thread.Close();
    }
    // The member is cleared before the call, so the destructor cannot destroy the callback a
    // second time. Report may therefore run only once per launch.
    SpawnCallback* const run = std::exchange(callback, nullptr);
    run->OnSpawned(&info, last_error, result);
    run->ScalarDeletingDestructor(1);
  }

  // Borrowed from the broker, which has to outlive the launch.
  BrokerDelegate* delegate = nullptr;
  SpawnCallback* callback = nullptr;  // owned until it has run
  // Freed with the Launch on failure; on success FinishSpawn moves it to the tracker, together
  // with job and target.
  std::unique_ptr<SandboxPolicyBase> policy;
  std::wstring program;
  std::wstring command_line;
  SandboxTokens tokens;
  std::unique_ptr<JobObject> job = std::make_unique<JobObject>();
  std::unique_ptr<StartupInformation> startup;
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  std::unique_ptr<TargetProcess> target;
  DWORD last_error = ERROR_SUCCESS;
  SandboxResult result = kOk;
};

// Holds a share of the Launch and no broker pointer, so the worker cannot touch the broker's
// members while the caller's thread uses them.
class BrokerServicesImpl::CreationTask final : public BrokerTask {
 public:
  explicit CreationTask(std::shared_ptr<Launch> launch) : launch_(std::move(launch)) {}
  void Run() override { CreateTarget(*launch_); }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    // Bit 0 asks for destruction and freeing. With it clear nothing is destroyed and the pointer
    // just comes back.
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~CreationTask() = default;
  std::shared_ptr<Launch> launch_;
};

class BrokerServicesImpl::FinishReply final : public BrokerTask {
 public:
  FinishReply(BrokerServicesImpl* broker, std::shared_ptr<Launch> launch)
      : broker_(broker), launch_(std::move(launch)) {}
  void Run() override { broker_->FinishSpawn(*launch_); }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~FinishReply() = default;
  // Not owned: the broker must still exist when the delegate runs the reply.
  BrokerServicesImpl* const broker_;
  std::shared_ptr<Launch> launch_;
};

BrokerServicesImpl* BrokerServicesImpl::GetInstance() {
  static InstanceHolder holder;
  // An instance destroyed early has cleared the pointer, so the next call makes a fresh one.
  if (!g_instance) g_instance = new BrokerServicesImpl();
  return g_instance;
}

BrokerServicesImpl::BrokerServicesImpl() = default;

BrokerServicesImpl::~BrokerServicesImpl() {
  if (job_port_.is_valid()) {
    ::PostQueuedCompletionStatus(job_port_.get(), 0, THREAD_CTRL_EXIT, nullptr);
  }
  // The thread uses the port and the pool, which are destroyed right after this body, so it must
  // have ended by then. If it has not after five seconds, the whole process is ended rather than
  // letting it run on freed members.
  if (job_thread_.is_valid() && ::WaitForSingleObject(job_thread_.get(), 5000) != WAIT_OBJECT_0) {
    ::TerminateProcess(::GetCurrentProcess(), kBrokerJobThreadStuckExitCode);
    CHECK(false) << "the job thread did not stop";
  }
  // Only after the thread has stopped, because the dispatchers of tracked children hold this raw
  // pointer.
  if (delegate_) delegate_->ScalarDeletingDestructor(1);
  // Instances made by tests differ from the shared one and leave the pointer alone.
  if (g_instance == this) g_instance = nullptr;
}

void* BrokerServicesImpl::ScalarDeletingDestructor(unsigned int flags) {
  if (flags & 1) delete this;
  return this;
}

SandboxResult BrokerServicesImpl::Init(BrokerDelegate* delegate) {
  return InitWithObserver(delegate, nullptr);
}

// Takes both arguments whatever the result: each failure path destroys the observer, and the
// delegate is either kept or destroyed.
SandboxResult BrokerServicesImpl::InitWithObserver(BrokerDelegate* delegate,
                                                   TargetEventObserver* observer) {
  auto drop_observer = [&] {
    if (observer) observer->ScalarDeletingDestructor(1);
  };
  if (job_port_.is_valid() || thread_pool_) {
    // Launches in flight still call the running delegate; the one offered
    // now is the one that goes.
    if (delegate) delegate->ScalarDeletingDestructor(1);
    drop_observer();
    return kUnexpectedCall;
  }
  // A delegate can be here only after an earlier call failed to create the port; the retry
  // replaces it.
  if (delegate_) delegate_->ScalarDeletingDestructor(1);
  delegate_ = delegate;
  job_port_.Set(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  if (!job_port_.is_valid()) {
    drop_observer();
    return kBrokerInitFailed;
  }
  thread_pool_ = std::make_unique<WaitPool>();
  auto* params = new JobThreadParams{job_port_.get(), observer};
  job_thread_.Set(::CreateThread(nullptr, 0, &BrokerEventThread, params, 0, nullptr));
  if (!job_thread_.is_valid()) {
    // The thread never started, so the block and the observer still belong to this function.
    delete params;
    thread_pool_.reset();
    drop_observer();
    return kBrokerInitFailed;
  }
  return kOk;
}

SandboxResult BrokerServicesImpl::CreatePrivateDesktop(DesktopChoice desktop) {
  return desktops_.Create(desktop);
}

void BrokerServicesImpl::CloseDesktops() { desktops_.Close(); }

const wchar_t* BrokerServicesImpl::DesktopName(DesktopChoice desktop) {
  // Kept in a member so that the returned pointer outlasts the call.
  desktop_name_ = desktops_.Name(desktop);
  return desktop_name_.c_str();
}

LaunchPolicy* BrokerServicesImpl::NewPolicyWithTag(const char* tag) {
  // A null tag means the same as an empty one. The caller owns the policy until it passes it to
  // SpawnTargetAsync or destroys it.
  return config_cache_.NewPolicy(tag ? tag : "").release();
}

LaunchPolicy* BrokerServicesImpl::NewPolicy() { return config_cache_.NewPolicy("").release(); }

void BrokerServicesImpl::SpawnTargetAsync(const wchar_t* command_line, LaunchPolicy* policy,
                                          SpawnCallback* callback) {
  auto launch = std::make_shared<Launch>();
  launch->delegate = delegate_;
  launch->callback = callback;
  // Taken before the first check, so the policy is freed on early failures too. The cast holds
  // only for policies made by this broker.
  launch->policy.reset(static_cast<SandboxPolicyBase*>(policy));
  launch->command_line = command_line ? command_line : L"";
  launch->result = PreSpawn(*launch, &launch->last_error);
  if (launch->result != kOk) {
    // Failures before the child exists run the callback inside this call, and the delegate is
    // never involved.
    launch->Report();
    return;
  }
  static constexpr base::Location kFromHere = {
      "SpawnTargetAsyncImpl", "sandbox/win/src/broker/broker_services_impl.cc", __LINE__};
  auto* const task = new CreationTask(launch);
  // The reply takes the last local reference, so launch is empty from here on.
  auto* const reply = new FinishReply(this, std::move(launch));
  delegate_->PostTaskAndReply(&kFromHere, task, reply);
}

SandboxResult BrokerServicesImpl::PreSpawn(Launch& launch, DWORD* last_error) {
  // A null name asks for the process's executable. Variables are later written into the child at
  // this module's own addresses, which fit only if this code is part of the executable itself, not
  // of a DLL.
  HMODULE exe_module = nullptr;
  // clang-format off
  CHECK(::GetModuleHandleExW( (0x00000002), nullptr, &exe_module));
  // clang-format on
  if (exe_module != ModuleOfThisCode()) return kBadLinkState;
  if (!launch.policy) return kBadParams;
  // Without Init there is neither a worker nor a job thread to hand over to.
  if (!delegate_ || !job_thread_.is_valid()) return kUnexpectedCall;

  // Freezing turns the rules into their final block and fails when they do not fit. A config that
  // is already configured is used as it stands.
  ConfigBase* const config = launch.policy->config();
  if (!config->IsConfigured() && config->Freeze() != kOk) return kFreezeFailed;

  static std::once_flag thread_opt_out;
  std::call_once(thread_opt_out, [] { ApplyToCurrentThread(kThreadDynamicCodeOptOut); });

  // Reads the system error directly after the failed step, before another call can replace it.
  auto fail = [&](SandboxResult result) {
    *last_error = ::GetLastError();
    return result;
  };
  if (const SandboxResult result = BuildTokens(*config, &launch.tokens); result != kOk) {
    return fail(result);
  }

  const DesktopChoice desktop = config->desktop();
  CHECK(desktop == DesktopChoice::kUserDesktop || desktop == DesktopChoice::kPrivateDesktop ||
        desktop == DesktopChoice::kPrivateStation);
  // Stays empty for the user's own desktop.
  std::wstring desktop_name;
  if (desktop != DesktopChoice::kUserDesktop) {
    // A launch may come before the main library asked for the desktop.
    if (const SandboxResult result = desktops_.Create(desktop); result != kOk) return fail(result);
    if (config->GetIntegrityLevel() != IL_DEFAULT) {
      const SandboxResult result =
          desktops_.Get(desktop)->LowerDesktopLabel(config->GetIntegrityLevel());
      if (result != kOk) return fail(result);
    }
    desktop_name = desktops_.Name(desktop);
  }

  if (const SandboxResult result = CreateJob(*config, launch.job.get()); result != kOk) {
    return fail(result);
  }

  // Given separately to the creation call, so Windows need not search for the program: "c:\a
  // b\x.exe" --y yields c:\a b\x.exe, while the command line keeps its quotes.
  launch.program = base::CommandLine::FromString(launch.command_line).GetProgram().wstring();
  launch.startup = std::make_unique<StartupInformation>();
  // Build fills last_error itself, hence no fail() here. It also receives the job, so the job must
  // have been created by now.
  return launch.startup->Build(*launch.policy, desktop_name, launch.job->GetHandle(),
                               GetWindowsBuild(), last_error);
}

void BrokerServicesImpl::CreateTarget(Launch& launch) {
  launch.delegate->BeforeTargetProcessCreateOnCreationThread();
  STARTUPINFOEXW* const startup = launch.startup->startup_info();
  // Suspended, so that FinishSpawn can write policy and patches before the child runs any code of
  // its own.
  DWORD flags = CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  // The size and the flag must agree, since they tell Windows whether an attribute list follows
  // the plain structure.
  if (launch.startup->has_attribute_list()) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    startup->StartupInfo.cb = sizeof(STARTUPINFOEXW);
  } else {
    startup->StartupInfo.cb = sizeof(STARTUPINFOW);
  }
  PROCESS_INFORMATION info = {};
  // The command line is passed as a writable buffer because this function may modify it in place.
  const BOOL created = ::CreateProcessAsUserW(
      launch.tokens.lockdown.get(), launch.program.c_str(), launch.command_line.data(), nullptr,
      nullptr, launch.startup->inherit_handles(), flags,
      const_cast<wchar_t*>(launch.startup->environment()), nullptr, &startup->StartupInfo, &info);
  if (!created) {
    // Read before the startup data is released, as releasing it may change the error.
    launch.last_error = ::GetLastError();
    launch.result = kProcessCreateFailed;
    launch.startup.reset();
    return;
  }
  launch.process.Set(info.hProcess);
  launch.thread.Set(info.hThread);
  launch.process_id = info.dwProcessId;
  launch.thread_id = info.dwThreadId;

  // The error arrives as an argument, so it is read before TerminateProcess can overwrite it.
  auto fail = [&](DWORD error) {
    launch.last_error = error;
    ::TerminateProcess(launch.process.get(), 0);
    launch.result = kThreadTokenFailed;
    launch.startup.reset();
  };
  // The process itself has the lockdown token; its main thread begins by impersonating the initial
  // one.
  HANDLE main_thread = launch.thread.get();
  if (!::SetThreadToken(&main_thread, launch.tokens.initial.get())) {
    fail(::GetLastError());
    return;
  }
  // Windows can accept the token yet lower its level, so the token is read back from the thread.
  // TRUE makes the access check use the broker's process identity.
  HANDLE raw_token = nullptr;
  if (!::OpenThreadToken(launch.thread.get(), TOKEN_QUERY, TRUE, &raw_token)) {
    fail(ERROR_BAD_IMPERSONATION_LEVEL);
    return;
  }
  base::win::ScopedHandle token(raw_token);
  TOKEN_TYPE type = TokenPrimary;
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenType, &type, sizeof(type), &size)) {
    fail(ERROR_BAD_IMPERSONATION_LEVEL);
    return;
  }
  if (type == TokenImpersonation) {
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    if (!::GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof(level),
                               &size) ||
        level < SecurityImpersonation) {
      fail(ERROR_BAD_IMPERSONATION_LEVEL);
      return;
    }
  }
  launch.startup.reset();
}

// Also runs after a failed creation, when it only reports.
void BrokerServicesImpl::FinishSpawn(Launch& launch) {
  if (launch.result == kOk) {
    launch.result = ApplyPolicyToTarget(launch, &launch.last_error);
    if (launch.result != kOk) ::TerminateProcess(launch.process.get(), 0);
  }
  if (launch.result == kOk) {
    auto* tracker = new JobTracker(std::move(launch.policy), std::move(launch.job),
                                   std::move(launch.target), launch.process_id);
    // Read before the post: from then on the event thread owns the tracker and may delete it.
    const HANDLE job_handle = tracker->job->GetHandle();
    // The tracker is queued before the job is tied to the port, so the loop knows it before the
    // first message about that job arrives.
    CHECK(::PostQueuedCompletionStatus(job_port_.get(), 0, THREAD_CTRL_NEW_JOB_TRACKER,
                                       reinterpret_cast<OVERLAPPED*>(tracker)));
    CHECK(AssociateCompletionPort(job_handle, job_port_.get(), tracker));
  }
  launch.Report();
}

SandboxResult BrokerServicesImpl::ApplyPolicyToTarget(Launch& launch, DWORD* last_error) {
  // A target already present means the policy was applied before.
  if (launch.target) return kUnexpectedCall;
  launch.target = std::make_unique<TargetProcess>(launch.process.get(), launch.process_id);
  TargetProcess& target = *launch.target;
  ConfigBase* const config = launch.policy->config();

  if (IsRestrictiveJobLevel(config->GetJobLevel())) {
    if (!launch.job->IsValid()) return kBadParams;
    // The child is in the job already and stays there; zero refuses any process it tries to add.
    if (const DWORD error = launch.job->LimitActiveProcesses(0); error != ERROR_SUCCESS) {
      *last_error = error;
      return kJobLimitFailed;
    }
  }
  if (config->zero_app_shim()) {
    if (const SandboxResult result = ZeroAppShim(target.process()); result != kOk) return result;
  }

  // Patching and the variables below are written at this executable's own
  // addresses: a child of any other image would be corrupted before the
  // shared block's own check refused it.
  if (const SandboxResult result = target.VerifyExecutable(last_error); result != kOk) {
    return result;
  }
  // Must be in place before the interceptions are set up and before target.Init, which both use
  // it.
  launch.policy->SetDispatcher(std::make_unique<TopLevelDispatcher>(config, delegate_));
  if (const SandboxResult result =
          SetupChildInterceptions(*launch.policy->dispatcher(), *config, target, last_error);
      result != kOk) {
    return result;
  }

  if (config->handle_closer_enabled()) {
    HandleCloserSettings settings = {};
    settings.enabled = 1;
    for (uint32_t i = 0; i < kCloseKindCount; ++i) settings.kinds[i] = config->close_kinds()[i];
    if (target.WriteVariable(&g_handle_closer_settings, &settings, sizeof(settings), last_error) !=
        kOk) {
      return kHandleCloserFailed;
    }
  }

  // Stays empty when the policy has no delegate data; otherwise it only borrows the policy's
  // bytes.
  std::span<const uint8_t> delegate_data;
  if (launch.policy->delegate_data()) delegate_data = *launch.policy->delegate_data();
  SandboxResult result = target.Init(config->policy(), delegate_data, kIpcAreaSize,
                                     thread_pool_.get(), launch.policy->dispatcher(), last_error);
  if (result != kOk) return result;

  // Here and below, the address of our own variable names the place in the child; our copy does
  // not change.
  const uint32_t integrity = config->delayed_integrity_level();
  result =
      target.WriteVariable(&g_delayed_integrity_level, &integrity, sizeof(integrity), last_error);
  if (result != kOk) return result;

  const MitigationSet creation = config->GetMitigations();
  // Creation flags that can also be set later are repeated here. Creating with
  // kBottomUpRandomisation and kHeapCorruptionTerminate and adding kStrictHandles after start
  // gives kStrictHandles and kBottomUpRandomisation.
  const MitigationSet delayed = config->GetPostStartMitigations() | PostStartSubset(creation);
  if (!CanApplyAfterStart(delayed)) return kBadParams;
  result = target.WriteVariable(&g_delayed_mitigations, &delayed, sizeof(delayed), last_error);
  if (result != kOk) return result;
  return target.WriteVariable(&g_starting_mitigations, &creation, sizeof(creation), last_error);
}

// The receiver travels in the OVERLAPPED argument and belongs to the event thread once queued. If
// the post fails, it is told and destroyed here. Calling this before Init ends the broker.
SandboxResult BrokerServicesImpl::CollectDiagnostics(PolicyDiagnosticsReceiver* receiver) {
  CHECK(job_thread_.is_valid());
  if (!::PostQueuedCompletionStatus(job_port_.get(), 0, THREAD_CTRL_COLLECT_DIAGNOSTICS,
                                    reinterpret_cast<OVERLAPPED*>(receiver))) {
    receiver->OnError(kGenericError);
    receiver->ScalarDeletingDestructor(1);
    return kGenericError;
  }
  return kOk;
}

void BrokerServicesImpl::SetStartupMitigations(MitigationSet flags) {
  SetProcessMitigations(flags);
}

bool BrokerServicesImpl::TightenMitigations(MitigationSet flags) {
  // One flag that cannot be set after start refuses the whole request, so nothing is applied in
  // part.
  if (flags & ~kValidAfterStart) return false;
  return ApplyToCurrentProcess(GetProcessMitigations(), flags);
}

}  // namespace sandbox
