// Launches real children under Wine: this test program is the child too, so
// that the variables the broker writes sit at the same addresses in both.
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_mapped_view.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/broker_services_impl.h"
#include "sandbox/win/src/broker/job_tracker.h"
#include "sandbox/win/src/broker/token_info.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/environment_filter.h"
#include "sandbox/win/src/config/process_mitigations.h"
#include "sandbox/win/src/test/broker_test_support.h"
#include "sandbox/win/src/test/fake_app_container.h"
#include "sandbox/win/src/test/self_child_main.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// The mode follows directly, as in --broker-test-child=wait.
constexpr wchar_t kChildSwitch[] = L"--broker-test-child=";
// Milliseconds, for each single wait; long enough that only a hang reaches it.
constexpr DWORD kWait = 20000;

// 32-bit FNV-1a with the top bit cleared, so the value survives the trip through a signed exit
// code. With no bytes it gives 2166136261 - 2147483648 = 18652613.
uint32_t Fnv1a(const uint8_t* bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash & 0x7FFFFFFF;
}

// The child side. "policy": exits with the hash of the policy copy in its
// shared block (or a small error code). "wait": waits to be ended.
int RunChild(const std::wstring& mode) {
  if (mode == L"wait") {
    ::Sleep(INFINITE);
    return 2;
  }
  // The variables are zero unless the broker wrote them. Each failure has its own code, so a wrong
  // exit code tells how far the child got: 3 no section, 4 wrong sizes, 5 no mapping.
  if (g_shared_section == 0) return 3;
  if (g_shared_ipc_size != kIpcAreaSize || g_shared_policy_size != kPolicyBlockSize) return 4;
  // The stored number is already a handle of this process, so it needs no duplication.
  const auto section = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(g_shared_section));
  const base::win::ScopedMappedView mapped(::MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  if (!mapped.is_valid()) return 5;
  const auto* view = static_cast<const uint8_t*>(mapped.Get());
  // The policy copy begins right after the IPC area, so the IPC size is its offset.
  return static_cast<int>(Fnv1a(view + g_shared_ipc_size, kPolicyBlockSize));
}

// The quotes keep a path with spaces in one piece.
std::wstring ChildCommandLine(const std::wstring& mode) {
  return L"\"" + test::SelfPath() + L"\" " + kChildSwitch + mode;
}

// Runs each task on a worker thread and queues its reply for the test's
// thread, as the main library does with its sequences.
class TestDelegate final : public BrokerDelegate {
 public:
  void PostTaskAndReply(const base::Location* from_here, BrokerTask* task,
                        BrokerTask* reply) override {
    // Written on the posting thread, which is also the test's own, so no lock is needed.
    ++posts;
    location = from_here->function_name;
    // The worker destroys the task before it queues the reply. By the time the reply runs, the
    // worker's share of the launch is gone.
    workers_.emplace_back([this, task, reply] {
      task->Run();
      task->ScalarDeletingDestructor(1);
      std::lock_guard lock(mutex_);
      replies_.push_back(reply);
      ready_.notify_one();
    });
  }
  void BeforeTargetProcessCreateOnCreationThread() override { ++before_create; }
  void OnCreateThreadActionCreateFailure(DWORD) override {}
  void OnCreateThreadActionDuplicateFailure(DWORD) override {}
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

  // Runs the next reply on this thread; false when none came.
  bool RunNextReply() {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so a reply queued earlier is not missed, and a
    // spurious wake-up does not end the wait.
    if (!ready_.wait_for(lock, std::chrono::milliseconds(kWait), [&] { return !replies_.empty(); }))
      return false;
    BrokerTask* reply = replies_.front();
    replies_.pop_front();
    // Released before the reply runs, so that workers can go on queueing and the reply may itself
    // post again.
    lock.unlock();
    reply->Run();
    reply->ScalarDeletingDestructor(1);
    return true;
  }

  int posts = 0;
  // Raised on a worker and read by the test, hence atomic, unlike posts.
  std::atomic<int> before_create = 0;
  std::string location;

 private:
  ~TestDelegate() {
    // Workers use the mutex and the queue, so all have to end before these members are destroyed.
    for (std::thread& worker : workers_) worker.join();
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrokerTask*> replies_;
};

// Outlives the observer that fills it, so a test can still read the events, and whether the
// observer was destroyed, after the broker has gone. The mutex guards all fields, because the
// observer writes from the event thread.
struct JobEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DWORD> joined_or_limited;
  std::vector<DWORD> exited;
  bool observer_gone = false;

  // Returns at once if the exit was already recorded, and false if none came within kWait.
  bool WaitForExit(DWORD pid) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      return std::find(exited.begin(), exited.end(), pid) != exited.end();
    });
  }
};

class TestObserver final : public TargetEventObserver {
 public:
  explicit TestObserver(JobEvents* events) : events_(events) {}
  void OnProcessJoinedOrLimited(DWORD pid) override { Record(events_->joined_or_limited, pid); }
  void OnProcessExited(DWORD pid) override { Record(events_->exited, pid); }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    {
      // The inner scope drops the lock before the observer is deleted; observer_gone tells the
      // test that ownership was honoured.
      std::lock_guard lock(events_->mutex);
      events_->observer_gone = true;
    }
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~TestObserver() = default;
  // LIST is one of the vectors inside events_, so it may be changed only under this lock.
  void Record(std::vector<DWORD>& list, DWORD pid) {
    std::lock_guard lock(events_->mutex);
    list.push_back(pid);
    events_->changed.notify_all();
  }
  JobEvents* events_;
};

// The starting values show a callback that never ran: no calls and a generic error, where a zeroed
// result might pass for success.
struct SpawnOutcome {
  PROCESS_INFORMATION info = {};
  DWORD last_error = 0;
  SandboxResult result = kGenericError;
  int calls = 0;
};

class TestCallback final : public SpawnCallback {
 public:
  explicit TestCallback(SpawnOutcome* outcome) : outcome_(outcome) {}
  void OnSpawned(const PROCESS_INFORMATION* info, DWORD last_error, SandboxResult result) override {
    // Copies the structure, and with it the ownership of both handles, which each test puts into
    // ScopedHandles.
    outcome_->info = *info;
    outcome_->last_error = last_error;
    outcome_->result = result;
    ++outcome_->calls;
  }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~TestCallback() = default;
  SpawnOutcome* outcome_;
};

// Counts the diagnostics of one collection.
class CountingReceiver final : public PolicyDiagnosticsReceiver {
 public:
  // Both pointers are borrowed; the counting function waits for the event before they go out of
  // scope.
  CountingReceiver(HANDLE done, size_t* count) : done_(done), count_(count) {}
  void ReceiveDiagnostics(PolicyDiagnosticList* list) override {
    *count_ = list->size();
    EXPECT_EQ(static_cast<size_t>(list->end() - list->begin()), list->size());
    for (SandboxPolicyDiagnostic* const* it = list->begin(); it != list->end(); ++it) {
      EXPECT_NE(std::wstring((*it)->JsonString()).find(L"\"processId\""), std::wstring::npos);
    }
    // The list belongs to the receiver. The event comes last, because the waiting test returns on
    // it and then closes the handle.
    list->ScalarDeletingDestructor(1);
    ::SetEvent(done_);
  }
  // Leaves the count untouched, so the caller's starting value marks the failure.
  void OnError(SandboxResult) override { ::SetEvent(done_); }
  void* ScalarDeletingDestructor(unsigned int flags) override {
    if (flags & 1) delete this;
    return this;
  }

 private:
  ~CountingReceiver() = default;
  HANDLE done_;
  size_t* count_;
};

// The request goes through the same port as new trackers, so a tracker posted before it is already
// counted.
size_t CountTrackedChildren(BrokerServices& broker) {
  ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The largest possible value, which no test expects, so a failed or timed-out collection cannot
  // pass for a real count.
  size_t count = ~size_t{0};
  EXPECT_EQ(broker.CollectDiagnostics(new CountingReceiver(done.Get(), &count)), kOk);
  EXPECT_EQ(::WaitForSingleObject(done.Get(), kWait), WAIT_OBJECT_0);
  return count;
}

// Reads the child's copy of VARIABLE at the address it has here, which works only because both
// processes run the same executable.
template <typename T>
T ReadChildVariable(HANDLE process, const T& variable) {
  T value{};
  SIZE_T read = 0;
  EXPECT_TRUE(::ReadProcessMemory(process, &variable, &value, sizeof(value), &read));
  EXPECT_EQ(read, sizeof(value));
  return value;
}

class BrokerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<BrokerServicesImpl>();
    delegate_ = new TestDelegate();
    // The broker takes both objects; delegate_ stays usable only as long as the broker lives.
    ASSERT_EQ(broker_->InitWithObserver(delegate_, new TestObserver(&events_)), kOk);
  }

  // Spawns COMMAND_LINE and runs the reply; the child stays suspended.
  SpawnOutcome Spawn(const std::wstring& command_line, LaunchPolicy* policy) {
    SpawnOutcome outcome;
    broker_->SpawnTargetAsync(command_line.c_str(), policy, new TestCallback(&outcome));
    // A launch refused early has already run its callback, and waiting for a reply would then just
    // time out.
    if (outcome.calls == 0) {
      EXPECT_TRUE(delegate_->RunNextReply());
    }
    return outcome;
  }

  // Declared before the broker so that it is destroyed after it: the observer still writes here
  // while the broker shuts down.
  JobEvents events_;
  std::unique_ptr<BrokerServicesImpl> broker_;
  TestDelegate* delegate_ = nullptr;  // owned by the broker
};

TEST_F(BrokerServicesTest, LaunchesSuspendedLockedDownChildWithItsPolicyBlock) {
  LaunchPolicy* policy = broker_->NewPolicyWithTag("renderer");
  // Gives the policy block an entry for kNtCreateFile, which is looked up in the mapped copy
  // further down.
  ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kReadOnly, L"c:\\data\\*"), kOk);
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  ScopedHandle shared(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  // Inheritable just like the other event but never shared, so it shows that the handle list, not
  // the inherit flag, decides what the child gets.
  ScopedHandle unlisted(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  policy->ShareHandle(shared.Get());
  // One flag that can be repeated after start and one that cannot, so the two mitigation variables
  // must come out different.
  ASSERT_EQ(policy->Config()->SetMitigations(kBottomUpRandomisation | kHeapCorruptionTerminate),
            kOk);
  ASSERT_EQ(policy->Config()->SetPostStartMitigations(kStrictHandles), kOk);
  policy->Config()->AddHandleToClose(CloseKind::kKsecFile);
  const uint8_t delegate_data[] = {'a', 'b', 'c'};
  policy->AddDelegateData(delegate_data, sizeof(delegate_data));
  // Borrowed: the policy moves to the tracker on success, so the config stays readable while the
  // child is tracked.
  auto* config = static_cast<ConfigBase*>(policy->Config());

  SpawnOutcome outcome = Spawn(ChildCommandLine(L"policy"), policy);
  ASSERT_EQ(outcome.result, kOk) << outcome.last_error;
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(delegate_->location, "SpawnTargetAsyncImpl");
  EXPECT_EQ(delegate_->before_create.load(), 1);
  ScopedHandle process(outcome.info.hProcess);
  ScopedHandle thread(outcome.info.hThread);

  BOOL in_job = FALSE;
  // A null job asks whether the process is in any job at all.
  ASSERT_TRUE(::IsProcessInJob(process.Get(), nullptr, &in_job));
  EXPECT_TRUE(in_job);

  // The lockdown token: every ordinary group deny-only, no privileges.
  HANDLE raw_token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(process.Get(), TOKEN_QUERY, &raw_token));
  ScopedHandle token(raw_token);
  std::optional<std::vector<uint8_t>> groups = GetTokenInfo(token.Get(), TokenGroups);
  ASSERT_TRUE(groups);
  const auto* group_list = reinterpret_cast<TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < group_list->GroupCount; ++i) {
    const DWORD attributes = group_list->Groups[i].Attributes;
    // The integrity label and the logon group are exempt. The logon mask has two bits, so both
    // must be set for a match.
    if ((attributes & SE_GROUP_INTEGRITY) ||
        (attributes & SE_GROUP_LOGON_ID) == static_cast<DWORD>(SE_GROUP_LOGON_ID)) {
      continue;
    }
    EXPECT_TRUE(attributes & SE_GROUP_USE_FOR_DENY_ONLY) << i;
  }
  // The main thread starts impersonating with the initial token.
  HANDLE raw_thread_token = nullptr;
  EXPECT_TRUE(::OpenThreadToken(thread.Get(), TOKEN_QUERY, TRUE, &raw_thread_token));
  ScopedHandle thread_token(raw_thread_token);

  // The variables, read back from the suspended child.
  EXPECT_EQ(ReadChildVariable(process.Get(), g_shared_ipc_size), kIpcAreaSize);
  EXPECT_EQ(ReadChildVariable(process.Get(), g_shared_policy_size), kPolicyBlockSize);
  EXPECT_EQ(ReadChildVariable(process.Get(), g_shared_delegate_data_size), sizeof(delegate_data));
  EXPECT_EQ(ReadChildVariable(process.Get(), g_starting_mitigations),
            kBottomUpRandomisation | kHeapCorruptionTerminate);
  // Post-start flags plus the repeatable part of the creation flags; kHeapCorruptionTerminate
  // stays out.
  EXPECT_EQ(ReadChildVariable(process.Get(), g_delayed_mitigations),
            kStrictHandles | kBottomUpRandomisation);
  const HandleCloserSettings closer = ReadChildVariable(process.Get(), g_handle_closer_settings);
  // The first byte is the enabled flag and four kinds follow. The 1 at index 3 is therefore kind
  // 2, the kKsecFile asked for above.
  EXPECT_EQ(std::vector<uint8_t>(&closer.enabled, &closer.enabled + sizeof(closer)),
            (std::vector<uint8_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(ReadChildVariable(process.Get(), g_delayed_integrity_level),
            static_cast<uint32_t>(config->delayed_integrity_level()));
  const uint64_t child_section = ReadChildVariable(process.Get(), g_shared_section);
  ASSERT_NE(child_section, 0u);

  // The policy copy at the IPC size's offset, entries rebased.
  HANDLE raw_section = nullptr;
  // The number means something only in the child's handle table, so the section has to be
  // duplicated from there before it can be mapped.
  ASSERT_TRUE(::DuplicateHandle(process.Get(), reinterpret_cast<HANDLE>(child_section),
                                ::GetCurrentProcess(), &raw_section, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  ScopedHandle section(raw_section);
  base::win::ScopedMappedView mapped(::MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(mapped.is_valid());
  const auto* view = static_cast<const uint8_t*>(mapped.Get());
  auto expected = std::make_unique<uint8_t[]>(kPolicyBlockSize);
  CopyPolicyBlockRebased(*config->policy(), expected.get());
  EXPECT_EQ(std::memcmp(view + kIpcAreaSize, expected.get(), kPolicyBlockSize), 0);
  // The delegate data follows the policy without a gap: IPC area, policy block, then these three
  // bytes.
  EXPECT_EQ(
      std::memcmp(view + kIpcAreaSize + kPolicyBlockSize, delegate_data, sizeof(delegate_data)), 0);
  const auto* copy = reinterpret_cast<const PolicyBlock*>(view + kIpcAreaSize);
  EXPECT_NE(RebasedList(*copy, IpcTag::kNtCreateFile), nullptr);
  mapped.Close();

  // The shared handle is the same object at the same value; the unlisted
  // inheritable one did not go across.
  HANDLE raw_shared = nullptr;
  // An inherited handle keeps its value, so our own number is looked up in the child's table.
  ASSERT_TRUE(::DuplicateHandle(process.Get(), shared.Get(), ::GetCurrentProcess(), &raw_shared, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  ScopedHandle shared_copy(raw_shared);
  // Signalling through the copy and seeing it on the original proves that both are one object.
  ASSERT_TRUE(::SetEvent(shared_copy.Get()));
  EXPECT_EQ(::WaitForSingleObject(shared.Get(), 0), WAIT_OBJECT_0);
  HANDLE raw_unlisted = nullptr;
  // The child may by chance own some other handle of the same value. Duplicating it is then no
  // error, but signalling it must leave our event alone.
  if (::DuplicateHandle(process.Get(), unlisted.Get(), ::GetCurrentProcess(), &raw_unlisted, 0,
                        FALSE, DUPLICATE_SAME_ACCESS)) {
    ScopedHandle unlisted_copy(raw_unlisted);
    ::SetEvent(unlisted_copy.Get());
    EXPECT_NE(::WaitForSingleObject(unlisted.Get(), 0), WAIT_OBJECT_0);
  }

  EXPECT_EQ(CountTrackedChildren(*broker_), 1u);
  // Still suspended until the caller resumes it.
  EXPECT_EQ(::ResumeThread(thread.Get()), 1u);
  ASSERT_EQ(::WaitForSingleObject(process.Get(), kWait), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.Get(), &exit_code));
  // The child hashed the policy as it saw it, which proves that its view and the broker's block
  // agree byte for byte.
  EXPECT_EQ(exit_code, Fnv1a(expected.get(), kPolicyBlockSize));

  // The job's exit and end messages end the tracker.
  ASSERT_TRUE(events_.WaitForExit(outcome.info.dwProcessId));
  EXPECT_EQ(CountTrackedChildren(*broker_), 0u);
}

// Launches that fail after the child exists end it and report no process.
TEST_F(BrokerServicesTest, ChildOfAnotherExecutableIsRefused) {
  const std::wstring other =
      L"\"" + (testing_support::BinDir() / L"sandbox_os_test_child.exe").wstring() + L"\"";
  SpawnOutcome outcome = Spawn(other, broker_->NewPolicy());
  EXPECT_EQ(outcome.calls, 1);
  // Which code comes back depends on what lies at the checked addresses in the other image, so
  // each of the three is accepted.
  EXPECT_TRUE(outcome.result == kBadTargetBase || outcome.result == kVariableReadFailed ||
              outcome.result == kVariableReadSize)
      << outcome.result;
  EXPECT_EQ(outcome.info.hProcess, nullptr);
  // The hook ran, so the refusal came from the worker stage or later, not from the checks before
  // it.
  EXPECT_EQ(delegate_->before_create.load(), 1);
  EXPECT_EQ(CountTrackedChildren(*broker_), 0u);
}

// Systems without component filters refuse the attribute (Wine among them);
// the launch goes on without it.
TEST_F(BrokerServicesTest, RefusedComponentFilterIsTolerated) {
  LaunchPolicy* policy = broker_->NewPolicy();
  ASSERT_EQ(policy->Config()->SetMitigations(kKtmFilter), kOk);
  // Makes sure the flag really asks for a filter; otherwise the launch would succeed without
  // testing anything.
  ASSERT_NE(ToComponentFilter(kKtmFilter), 0u);
  SpawnOutcome outcome = Spawn(ChildCommandLine(L"wait"), policy);
  EXPECT_EQ(outcome.result, kOk) << outcome.last_error;
  // The child is never resumed. It ends when the fixture destroys the broker.
  ScopedHandle process(outcome.info.hProcess);
  ScopedHandle thread(outcome.info.hThread);
}

// Policies can be made without Init, so the launch gets past the policy check and fails for want
// of a delegate and an event thread.
TEST(BrokerServicesInitTest, SpawnBeforeInitIsUnexpected) {
  BrokerServicesImpl broker;
  SpawnOutcome outcome;
  broker.SpawnTargetAsync(ChildCommandLine(L"policy").c_str(), broker.NewPolicy(),
                          new TestCallback(&outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, kUnexpectedCall);
}

TEST_F(BrokerServicesTest, RulesThatOverflowTheBlockFailBeforeAnyProcess) {
  LaunchPolicy* policy = broker_->NewPolicy();
  // With its digit each name has 3 + 1900 + 1 = 1904 characters, or 3808 bytes. The rules are
  // accepted one by one, and only freezing the whole set finds that they do not fit.
  const std::wstring long_name = L"c:\\" + std::wstring(1900, L'x');
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kAnyAccess,
                                            (long_name + std::to_wstring(i)).c_str()),
              kOk);
  }
  // Calls the broker directly instead of Spawn, which would also wait for a posted reply and so
  // hide whether the callback ran synchronously.
  SpawnOutcome outcome;
  broker_->SpawnTargetAsync(ChildCommandLine(L"policy").c_str(), policy,
                            new TestCallback(&outcome));
  // Synchronous, once, and nothing was posted or created.
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, kFreezeFailed);
  EXPECT_EQ(outcome.info.hProcess, nullptr);
  EXPECT_EQ(outcome.info.dwProcessId, 0u);
  EXPECT_EQ(delegate_->posts, 0);
  EXPECT_EQ(delegate_->before_create.load(), 0);

  SpawnOutcome no_policy;
  broker_->SpawnTargetAsync(ChildCommandLine(L"policy").c_str(), nullptr,
                            new TestCallback(&no_policy));
  EXPECT_EQ(no_policy.calls, 1);
  // The missing policy is noticed before anything reads its config.
  EXPECT_EQ(no_policy.result, kBadParams);
}

TEST_F(BrokerServicesTest, FailedCreationReportsOnceWithTheSystemError) {
  // The path is well formed, so the early checks pass and the failure comes from process creation
  // on the worker.
  SpawnOutcome outcome = Spawn(L"\"c:\\no\\such\\program.exe\"", broker_->NewPolicy());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, kProcessCreateFailed);
  EXPECT_NE(outcome.last_error, 0u);
  EXPECT_EQ(outcome.info.hProcess, nullptr);
  EXPECT_EQ(CountTrackedChildren(*broker_), 0u);
}

// An environment the broker cannot read is a failed launch, not a fatal
// one, and no child is made without the environment it is to get.
TEST_F(BrokerServicesTest, UnreadableEnvironmentFailsTheLaunchBeforeAnyProcess) {
  LaunchPolicy* policy = broker_->NewPolicy();
  policy->Config()->SetEnvironmentFiltering(true);
  // Lasts until the end of the test, so it covers the building of the startup data.
  ScopedEnvironmentReadFailureForTesting unreadable(ERROR_OUTOFMEMORY);
  SpawnOutcome outcome;
  broker_->SpawnTargetAsync(ChildCommandLine(L"policy").c_str(), policy,
                            new TestCallback(&outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, kProcessCreateFailed);
  // This exact code shows that the error from building the startup data reaches the callback
  // without being replaced on the way.
  EXPECT_EQ(outcome.last_error, static_cast<DWORD>(ERROR_OUTOFMEMORY));
  EXPECT_EQ(outcome.info.hProcess, nullptr);
  EXPECT_EQ(delegate_->posts, 0);
  EXPECT_EQ(delegate_->before_create.load(), 0);
  EXPECT_EQ(CountTrackedChildren(*broker_), 0u);
}

TEST_F(BrokerServicesTest, BrokerShutdownEndsRunningChildren) {
  SpawnOutcome outcome = Spawn(ChildCommandLine(L"wait"), broker_->NewPolicy());
  ASSERT_EQ(outcome.result, kOk) << outcome.last_error;
  ScopedHandle process(outcome.info.hProcess);
  ScopedHandle thread(outcome.info.hThread);
  ASSERT_EQ(::ResumeThread(thread.Get()), 1u);
  // Shows the child is really running, so that its end below can only come from the shutdown.
  EXPECT_EQ(::WaitForSingleObject(process.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Returns only when the event thread has stopped, and the tracked child is ended with it.
  broker_.reset();
  ASSERT_EQ(::WaitForSingleObject(process.Get(), kWait), WAIT_OBJECT_0);
  // Starts at 1 so that a zero afterwards was really read from the process.
  DWORD exit_code = 1;
  ASSERT_TRUE(::GetExitCodeProcess(process.Get(), &exit_code));
  EXPECT_EQ(exit_code, 0u);
  std::lock_guard lock(events_.mutex);
  EXPECT_TRUE(events_.observer_gone);
}

// A second Init must not take the delegate away from a launch in flight.
TEST_F(BrokerServicesTest, SecondInitIsRefusedAndKeepsTheRunningDelegate) {
  SpawnOutcome outcome;
  broker_->SpawnTargetAsync(ChildCommandLine(L"policy").c_str(), broker_->NewPolicy(),
                            new TestCallback(&outcome));
  // The worker may still be creating the child at this moment. The broker destroys the delegate
  // offered here.
  EXPECT_EQ(broker_->Init(new TestDelegate()), kUnexpectedCall);
  // The first delegate still delivers its reply, which would be impossible had the second call
  // replaced it.
  ASSERT_TRUE(delegate_->RunNextReply());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, kOk) << outcome.last_error;
  EXPECT_EQ(delegate_->posts, 1);
  ScopedHandle process(outcome.info.hProcess);
  ScopedHandle thread(outcome.info.hThread);
}

TEST(BrokerServicesTableTest, SlotsAsTheMainLibraryCallsThem) {
  auto* broker = new BrokerServicesImpl();
  // The object's first word points to its table. Calling through it with the object as first
  // argument checks the slot numbers themselves, which calls by name would not.
  void** table = *reinterpret_cast<void***>(broker);
  using InitFn = SandboxResult (*)(void*, BrokerDelegate*);
  using InitObserverFn = SandboxResult (*)(void*, BrokerDelegate*, TargetEventObserver*);
  using DesktopNameFn = const wchar_t* (*)(void*, DesktopChoice);
  using NewPolicyFn = LaunchPolicy* (*)(void*);
  using NewTaggedPolicyFn = LaunchPolicy* (*)(void*, const char*);
  using TightenFn = bool (*)(void*, MitigationSet);
  using DeleteFn = void* (*)(void*, unsigned int);

  EXPECT_EQ(reinterpret_cast<InitFn>(table[0])(broker, new TestDelegate()), kOk);
  // The second delegate is refused and destroyed by the callee, so nothing is left to free here.
  EXPECT_EQ(reinterpret_cast<InitObserverFn>(table[1])(broker, new TestDelegate(), nullptr),
            kUnexpectedCall);
  EXPECT_STREQ(reinterpret_cast<DesktopNameFn>(table[4])(broker, DesktopChoice::kUserDesktop), L"");
  LaunchPolicy* tagged = reinterpret_cast<NewTaggedPolicyFn>(table[5])(broker, "gpu");
  EXPECT_EQ(static_cast<SandboxPolicyBase*>(tagged)->tag(), "gpu");
  tagged->ScalarDeletingDestructor(1);
  LaunchPolicy* untagged = reinterpret_cast<NewPolicyFn>(table[6])(broker);
  EXPECT_EQ(static_cast<SandboxPolicyBase*>(untagged)->tag(), "");
  untagged->ScalarDeletingDestructor(1);
  // Refused before anything is applied, so the test process keeps its own mitigations; the zero
  // below adds none either.
  EXPECT_FALSE(reinterpret_cast<TightenFn>(table[10])(broker, ~kValidAfterStart));
  EXPECT_TRUE(reinterpret_cast<TightenFn>(table[10])(broker, 0));
  // Only the returned pointer value is compared, as the object no longer exists.
  EXPECT_EQ(reinterpret_cast<DeleteFn>(table[11])(broker, 1), broker);
}

// Wine never reports the active-process or memory limits, so those messages
// are posted by hand to a loop that tracks a real child in a real job.
TEST(JobEventLoopTest, LimitAndMemoryMessagesReachTheObserverAndTheJob) {
  ScopedHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  ASSERT_TRUE(port.is_valid());
  JobEvents events;
  // Differs from the expected 0, so a loop that returned nothing is noticed.
  DWORD loop_exit = 99;
  // The loop takes the observer and destroys it when it ends.
  std::thread loop([&] { loop_exit = RunJobEventLoop(port.Get(), new TestObserver(&events)); });

  auto job = std::make_unique<JobObject>();
  ASSERT_EQ(job->Create(JobLevel::kUnprotected, 0, 0), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring command = ChildCommandLine(L"wait");
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // Suspended until it is in the job and the job reports to the port.
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &info));
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);
  ASSERT_TRUE(::AssignProcessToJobObject(job->GetHandle(), process.Get()));
  // Read before the job moves into the tracker, which the loop owns after the post.
  const HANDLE job_handle = job->GetHandle();
  auto* tracker = new JobTracker(std::make_unique<SandboxPolicyBase>("", nullptr), std::move(job),
                                 nullptr, info.dwProcessId);
  // Same order as in FinishSpawn: the tracker first, then the association that starts the
  // messages.
  ASSERT_TRUE(::PostQueuedCompletionStatus(port.Get(), 0, THREAD_CTRL_NEW_JOB_TRACKER,
                                           reinterpret_cast<OVERLAPPED*>(tracker)));
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {tracker, port.Get()};
  ASSERT_TRUE(::SetInformationJobObject(job_handle, JobObjectAssociateCompletionPortInformation,
                                        &association, sizeof(association)));
  ::ResumeThread(thread.Get());

  // Builds a message as a job would send it: the message number as byte count, the job's key, and
  // the process id in place of the OVERLAPPED pointer.
  auto post = [&](DWORD message, void* key, DWORD pid) {
    ASSERT_TRUE(::PostQueuedCompletionStatus(port.Get(), message, reinterpret_cast<ULONG_PTR>(key),
                                             reinterpret_cast<OVERLAPPED*>(uintptr_t{pid})));
  };
  // Messages for a job nobody tracks are dropped.
  constexpr DWORD kOtherPid = 0x7A5C;
  // Only its address matters, as a key that no tracker has.
  int untracked = 0;
  post(JOB_OBJECT_MSG_EXIT_PROCESS, &untracked, kOtherPid);
  post(JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT, tracker, kOtherPid);
  // Names the real child, whose job is then ended with the memory limit's exit code, checked
  // below.
  post(JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT, tracker, info.dwProcessId);

  // The posted messages are queued ahead of this exit, so once it arrives they have all been
  // handled.
  ASSERT_TRUE(events.WaitForExit(info.dwProcessId));
  ASSERT_EQ(::WaitForSingleObject(process.Get(), kWait), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.Get(), &exit_code));
  EXPECT_EQ(exit_code, kJobMemoryLimitExitCode);
  {
    std::lock_guard lock(events.mutex);
    // The association itself reports the child as a new process.
    EXPECT_NE(
        std::find(events.joined_or_limited.begin(), events.joined_or_limited.end(), kOtherPid),
        events.joined_or_limited.end());
    // The exit posted with the unknown key must not have reached the observer, although its limit
    // message with the right key did.
    EXPECT_EQ(std::find(events.exited.begin(), events.exited.end(), kOtherPid),
              events.exited.end());
  }

  ASSERT_TRUE(::PostQueuedCompletionStatus(port.Get(), 0, THREAD_CTRL_EXIT, nullptr));
  // Joined before loop_exit is read, since the loop's thread writes it without a lock.
  loop.join();
  EXPECT_EQ(loop_exit, 0u);
  EXPECT_TRUE(events.observer_gone);
}

// Each statement runs in a process of its own, which has to end with the given text on its error
// output. The text is a regular expression, hence the escaped brackets; event 4 is the message
// that a job has no active process left.
TEST(BrokerServicesDeathTest, BrokenInvariantsEndTheBroker) {
  // A privileged app container without CSRSS needs the lockdown token.
  EXPECT_DEATH(
      {
        ScopedWindowsBuildForTesting build(kBuild19041);
        test::FakeAppContainerProvider provider;
        provider.profile = std::make_shared<test::FakeAppContainer>();
        BrokerServicesImpl broker;
        broker.Init(new TestDelegate());
        LaunchPolicy* policy = broker.NewPolicy();
        ASSERT_EQ(policy->Config()->SetTokenLevels(USER_LIMITED, USER_LIMITED), kOk);
        ASSERT_EQ(policy->Config()->UseAppContainerProfile(L"renderer"), kOk);
        policy->Config()->SetDisconnectCsrss();
        SpawnOutcome outcome;
        broker.SpawnTargetAsync(ChildCommandLine(L"policy").c_str(), policy,
                                new TestCallback(&outcome));
      },
      "CSRSS must be connected to use a privileged AppContainer sandbox.");
  // The end of a job that was never tracked.
  EXPECT_DEATH(
      {
        ScopedHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
        int untracked = 0;
        ::PostQueuedCompletionStatus(port.Get(), JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO,
                                     reinterpret_cast<ULONG_PTR>(&untracked), nullptr);
        RunJobEventLoop(port.Get(), nullptr);
      },
      "static_cast<int>\\(event\\) != 4");
}

}  // namespace
}  // namespace sandbox

// The same program serves as test and child: a command line with the child switch runs RunChild
// with the mode after it, any other runs the tests.
int main(int argc, char** argv) {
  return sandbox::test::TestsOrChildMain(argc, argv, sandbox::kChildSwitch, sandbox::RunChild);
}
