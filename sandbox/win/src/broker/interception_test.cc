// Real children under Wine: this test program starts itself suspended as the
// child, so that interceptors and variables sit at the same addresses in
// both, sets up its interceptions and serves its IPC.
#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_module.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/child_interception_setup.h"
#include "sandbox/win/src/broker/target_process.h"
#include "sandbox/win/src/broker/wait_pool.h"
#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/common/interception_layout.h"
#include "sandbox/win/src/common/interceptor_entry_points.h"
#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/common/nt_function_table.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/config/config_base.h"
#include "sandbox/win/src/target/process_state.h"
#include "sandbox/win/src/test/broker_test_support.h"
#include "sandbox/win/src/test/self_child_main.h"
#include "testing/support/test_support.h"

// Declared here so that the tests can call the ntdll stub directly, with a CLIENT_ID of their
// choice.
extern "C" NTSTATUS NTAPI NtOpenThread(PHANDLE thread, ACCESS_MASK access,
                                       POBJECT_ATTRIBUTES attributes, CLIENT_ID* client_id);

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using test::SelfPath;

// The text after the equals sign is a mode, then optionally a space and a directory; RunChild
// splits it.
constexpr wchar_t kChildSwitch[] = L"--interception-test-child=";
// Milliseconds, so a stuck thread or child fails its test after 20 seconds.
constexpr DWORD kWait = 20000;
constexpr uint32_t kBogusThreadId = 0x7FFFFFF0;
// A marker rather than a real handle: the child compares it and must not use or close it.
constexpr uint64_t kBrokeredThreadHandle = 0x4240;
constexpr char kBrokeredText[] = "written through the broker";
// Under Wine every DLL is mapped through the intercepted calls.
constexpr wchar_t kUnloadedModule[] = L"msimg32.dll";
// Not on the unload list, so the mapping interceptor has to let it through.
constexpr wchar_t kLoadedModule[] = L"cabinet.dll";

// The ntdll stubs every child in these tests has patched.
constexpr const char* kPatchedStubs[] = {
    "NtMapViewOfSection",
    "NtUnmapViewOfSection",
    "NtSetInformationThread",
    "NtOpenThreadToken",
    "NtOpenThreadTokenEx",
    "NtOpenThread",
    "NtOpenProcess",
    "NtOpenProcessToken",
    "NtOpenProcessTokenEx",
    "NtCreateFile",
    "NtOpenFile",
    "NtQueryAttributesFile",
    "NtQueryFullAttributesFile",
    "NtSetInformationFile",
};

// ---- Child side. Exit codes name the failed step.

int ChildRun() {
  // The children advance their state by hand, since the answers of some interceptors depend on how
  // far it has come.
  g_target_state.process_state.Advance(ProcessStateValue::kInitCalled);
  base::win::ScopedModule loaded(::LoadLibraryW(kLoadedModule));
  if (!loaded.is_valid()) return 10;
  loaded.Close();

  // One increment comes from std::thread and one from CreateThread, so the count must end at 2 if
  // both kinds of thread run under the interceptions.
  std::atomic<int> ran = 0;
  std::thread([&] { ++ran; }).join();
  ScopedHandle thread(::CreateThread(
      nullptr, 0, [](void* count) -> DWORD { return ++*static_cast<std::atomic<int>*>(count); },
      &ran, 0, nullptr));
  if (!thread.is_valid() || ::WaitForSingleObject(thread.Get(), kWait) != WAIT_OBJECT_0) return 11;
  if (ran != 2) return 12;

  // The calling thread's own id, no process id: no IPC needed.
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  // CLIENT_ID carries the thread id in a handle-sized field, hence the widening through uintptr_t.
  // The process field stays null.
  CLIENT_ID self = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{::GetCurrentThreadId()})};
  HANDLE opened = nullptr;
  if (NtOpenThread(&opened, THREAD_QUERY_INFORMATION, &attributes, &self) != 0) return 13;
  ScopedHandle own(opened);
  // A zero status alone would not show which thread was opened, so the id is read back through the
  // handle.
  if (::GetThreadId(own.Get()) != ::GetCurrentThreadId()) return 14;

  // Unmapped as soon as it is mapped.
  if (::LoadLibraryW(kUnloadedModule)) return 15;
  // The failed load must also leave no entry in the loader's module list.
  if (::GetModuleHandleW(kUnloadedModule)) return 16;

  // The export seen by lookups is a trampoline to this executable's entry.
  const auto* exported = reinterpret_cast<const uint8_t*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateThread"));
  // Built in the child itself, which gives the right bytes only because the broker used the same
  // interceptor address.
  uint8_t expected[kStubPatchSize];
  BuildStubPatch(InterceptorEntryAddress(kCreateThreadId), expected);
  // Twelve bytes are the whole jump: two of opcode, eight of address and two for the jump through
  // the register.
  if (!exported || std::memcmp(exported, expected, 12) != 0) return 17;
  // The original CreateThread must stay reachable for the interceptor, so its saved address cannot
  // be zero.
  if (SavedEntryPoint(kCreateThreadId) == 0) return 18;
  return 0;
}

// Expects the create to be refused. Code 20 means that the file was opened, 21 that it failed for
// some reason other than denied access.
int ChildDeny(const std::wstring& directory) {
  g_target_state.process_state.Advance(ProcessStateValue::kLowered);
  const std::wstring path = directory + L"\\outside.txt";
  ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.is_valid()) return 20;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return 21;
  return 0;
}

// Expects the create to succeed. The handle was opened by the broker and duplicated into this
// process, so the write below needs no further call to it.
int ChildWrite(const std::wstring& directory) {
  g_target_state.process_state.Advance(ProcessStateValue::kLowered);
  const std::wstring path = directory + L"\\allowed\\out.txt";
  ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return 30;
  DWORD written = 0;
  // The terminating null is left out, so that the file equals the text the test compares it with.
  if (!::WriteFile(file.Get(), kBrokeredText, sizeof(kBrokeredText) - 1, &written, nullptr) ||
      written != sizeof(kBrokeredText) - 1) {
    return 31;
  }
  return 0;
}

// Asks for a thread id that should not exist, so the direct open fails and the request goes to the
// broker. Only the broker's marker handle makes the child exit with 0.
int ChildOpenThread() {
  g_target_state.process_state.Advance(ProcessStateValue::kInitCalled);
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  CLIENT_ID other = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{kBogusThreadId})};
  HANDLE opened = nullptr;
  if (NtOpenThread(&opened, THREAD_SUSPEND_RESUME, &attributes, &other) != 0) return 40;
  if (reinterpret_cast<uintptr_t>(opened) != kBrokeredThreadHandle) return 41;
  return 0;
}

// Before the token is lowered the main thread keeps the impersonation token
// the broker gave it: RevertToSelf's NtSetInformationThread is answered
// without being made.
int ChildTokens() {
  HANDLE token = nullptr;
  // TRUE has access checked against the process token instead of the impersonation token being
  // opened.
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return 50;
  ScopedHandle first(token);
  if (!::RevertToSelf()) return 51;
  // The revert above reported success, yet the thread must still have its token.
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return 52;
  ScopedHandle second(token);
  g_target_state.process_state.Advance(ProcessStateValue::kRevertedToSelf);
  if (!::RevertToSelf()) return 53;
  // After the state has advanced, the same revert is really made, so no token is left. The error
  // code tells this apart from a refused open.
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return 54;
  if (::GetLastError() != ERROR_NO_TOKEN) return 55;
  return 0;
}

// Once the Windows subsystem's ports are gone, CreateThread goes through the
// redirected export to the broker, which starts the thread in this child.
int ChildBrokeredThread() {
  g_target_state.process_state.Advance(ProcessStateValue::kInitCalled);
  g_target_state.csrss_connected.store(false);
  // Static because the thread function captures nothing, as its conversion to a plain function
  // pointer requires.
  static std::atomic<DWORD> ran_on = 0;
  DWORD id = 0;
  ScopedHandle thread(::CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        ran_on = ::GetCurrentThreadId();
        return 7;
      },
      nullptr, 0, &id));
  if (!thread.is_valid()) return 60;
  if (::WaitForSingleObject(thread.Get(), kWait) != WAIT_OBJECT_0) return 61;
  DWORD code = 0;
  // The 7 can only come from the lambda's own return, so the thread ran its function to the end.
  if (!::GetExitCodeThread(thread.Get(), &code) || code != 7) return 62;
  // The id that CreateThread reported must be the one the thread saw for itself.
  if (id == 0 || ran_on != id) return 63;
  return 0;
}

// Splits at the first space only, so "deny C:\a b" gives the mode "deny" and the directory "C:\a
// b". Without a space the whole argument is the mode and the rest is empty.
int RunChild(const std::wstring& argument) {
  const size_t space = argument.find(L' ');
  const std::wstring mode = argument.substr(0, space);
  const std::wstring rest = space == std::wstring::npos ? L"" : argument.substr(space + 1);
  // A thread cannot see its own end, so this would wait forever. The tests that use this mode
  // leave the child suspended.
  if (mode == L"wait") return ::WaitForSingleObject(::GetCurrentThread(), INFINITE) ? 1 : 2;
  if (mode == L"run") return ChildRun();
  if (mode == L"deny") return ChildDeny(rest);
  if (mode == L"write") return ChildWrite(rest);
  if (mode == L"thread") return ChildOpenThread();
  if (mode == L"tokens") return ChildTokens();
  if (mode == L"create-thread") return ChildBrokeredThread();
  // Keeps a mistyped mode from passing as success.
  return 99;
}

// ---- Broker side.

// Adds the file interceptions for their tags and serves the two calls the
// children make.
class TestDispatcher final : public Dispatcher {
 public:
  // The handlers read arguments by their position in these lists. For CreateThread these are stack
  // size, start address, parameter and creation flags.
  TestDispatcher() {
    AddCall(IpcCallSignature::Of(IpcTag::kNtOpenThread, {kUint32Param, kUint32Param}), &OpenThread);
    AddCall(IpcCallSignature::Of(IpcTag::kNtCreateFile,
                                 {kWideStringParam, kUint32Param, kUint32Param, kUint32Param,
                                  kUint32Param, kUint32Param, kUint32Param}),
            &CreateFile);
    AddCall(IpcCallSignature::Of(IpcTag::kCreateThread,
                                 {kPointerParam, kPointerParam, kPointerParam, kUint32Param}),
            &CreateThread);
  }

  // Maps each file tag to its ntdll function and interceptor id; kCreateFileId is preset for the
  // first case. Any other tag gives false, which the setup test with an image rule relies on.
  bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) override {
    const char* function = nullptr;
    InterceptorId id = kCreateFileId;
    switch (tag) {
      case IpcTag::kNtCreateFile:
        function = "NtCreateFile";
        break;
      case IpcTag::kNtOpenFile:
        function = "NtOpenFile", id = kOpenFileId;
        break;
      case IpcTag::kNtQueryAttributesFile:
        function = "NtQueryAttributesFile", id = kQueryAttributesFileId;
        break;
      case IpcTag::kNtQueryFullAttributesFile:
        function = "NtQueryFullAttributesFile", id = kQueryFullAttributesFileId;
        break;
      case IpcTag::kNtSetInfoRename:
        function = "NtSetInformationFile", id = kSetInformationFileId;
        break;
      default:
        return false;
    }
    return plan->AddStubPatch(L"ntdll.dll", function, kServiceStubPatch, id);
  }

  // Atomic because handlers can run on the wait pool's threads while the test's own thread reads
  // the values.
  std::atomic<int> calls{0};
  std::atomic<uint32_t> thread_id{0};
  std::atomic<uint32_t> thread_access{0};

 private:
  static bool OpenThread(Dispatcher* self, RequestContext* context, IpcArgs* args) {
    auto* dispatcher = static_cast<TestDispatcher*>(self);
    ++dispatcher->calls;
    dispatcher->thread_access = args->args[0].number;
    dispatcher->thread_id = args->args[1].number;
    context->answer->status = 0;
    context->answer->handle = kBrokeredThreadHandle;
    return true;
  }

  // Starts the thread in the child and hands it the handle.
  static bool CreateThread(Dispatcher* self, RequestContext* context, IpcArgs* args) {
    ++static_cast<TestDispatcher*>(self)->calls;
    // This address and the parameter below belong to the child. They are passed on to
    // CreateRemoteThread and not dereferenced here.
    const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(args->args[1].address);
    if (!start) return false;
    ScopedHandle thread(::CreateRemoteThread(
        context->client.process, nullptr, static_cast<SIZE_T>(args->args[0].address), start,
        reinterpret_cast<void*>(args->args[2].address), args->args[3].number, nullptr));
    if (!thread.is_valid()) {
      // The call was served even though the thread failed, so the handler returns true and the
      // Windows error travels in the answer.
      context->answer->status = ::GetLastError();
      return true;
    }
    HANDLE child_thread = nullptr;
    // The child gets its own handle with the same access, while the broker's copy closes when this
    // function returns.
    if (!::DuplicateHandle(::GetCurrentProcess(), thread.Get(), context->client.process,
                           &child_thread, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      context->answer->status = ERROR_ACCESS_DENIED;
      return true;
    }
    context->answer->status = ERROR_SUCCESS;
    context->answer->handle = reinterpret_cast<uintptr_t>(child_thread);
    return true;
  }

  // Creates the file and hands the child the handle.
  static bool CreateFile(Dispatcher* self, RequestContext* context, IpcArgs* args) {
    ++static_cast<TestDispatcher*>(self)->calls;
    const std::wstring& name = args->args[0].text;
    // Lengths are in bytes, so a name of 10 characters has length 20. The string points into the
    // argument's text, which must stay alive during the call.
    UNICODE_STRING string = {static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                             static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                             const_cast<wchar_t*>(name.data())};
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    attributes.ObjectName = &string;
    // Only the case flag is taken from the child; other attribute bits, such as handle
    // inheritance, are dropped.
    attributes.Attributes = args->args[1].number & OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io = {};
    HANDLE file = nullptr;
    // After the name and attributes the arguments are access, file attributes, sharing,
    // disposition and options, in the order NtCreateFile takes them.
    NTSTATUS status =
        NtCreateFile(&file, args->args[2].number, &attributes, &io, nullptr, args->args[3].number,
                     args->args[4].number, args->args[5].number, args->args[6].number, nullptr, 0);
    HANDLE child_file = nullptr;
    // DUPLICATE_CLOSE_SOURCE closes the broker's handle even when the duplication fails, so no
    // path leaves it open.
    if (status >= 0 &&
        !::DuplicateHandle(::GetCurrentProcess(), file, context->client.process, &child_file, 0,
                           FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
      status = static_cast<NTSTATUS>(0xC0000022);
    }
    context->answer->status = static_cast<uint32_t>(status);
    context->answer->handle = reinterpret_cast<uintptr_t>(child_file);
    context->answer->extended[0] = io.Information;
    return true;
  }
};

// T must be plain data, as its bytes are copied straight from the child. A failed read fails the
// test but still returns a value, so callers go on.
template <typename T>
T ReadChild(HANDLE process, uint64_t address) {
  T value{};
  SIZE_T read = 0;
  EXPECT_TRUE(
      ::ReadProcessMemory(process, reinterpret_cast<void*>(address), &value, sizeof(value), &read));
  return value;
}

// Holds one started child. Members are destroyed in reverse order, so the target goes before the
// handles of the process it was built on.
struct Child {
  ScopedHandle process;
  ScopedHandle thread;
  DWORD process_id = 0;
  std::unique_ptr<TargetProcess> target;

  DWORD RunToExit() {
    ::ResumeThread(thread.Get());
    // 0xDEAD stands for a timeout and differs from every exit code the child modes return.
    if (::WaitForSingleObject(process.Get(), kWait) != WAIT_OBJECT_0) return 0xDEAD;
    DWORD code = 0;
    ::GetExitCodeProcess(process.Get(), &code);
    return code;
  }
};

class InterceptionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pattern covers allowed\out.txt, which ChildWrite creates, but not outside.txt one level
    // up, which ChildDeny tries.
    ASSERT_EQ(config_.AddFileRule(FileAccess::kAnyAccess, (Allowed() + L"\\*").c_str()), kOk);
    config_.AddModuleToUnload(kUnloadedModule);
    config_.SetDisconnectCsrss();
    // Frozen last, after all rules and settings have been added, because Start hands the policy to
    // the child.
    ASSERT_EQ(config_.Freeze(), kOk);
  }

  // Only names the directory; the test that writes into it has to create it.
  std::wstring Allowed() const { return temp_.path().wstring() + L"\\allowed"; }

  // Starts this program suspended as the child MODE; without SETUP only the
  // shared block is made.
  std::unique_ptr<Child> Start(const std::wstring& mode, SandboxResult* setup,
                               ConfigBase* config = nullptr) {
    if (!config) config = &config_;
    auto child = std::make_unique<Child>();
    // CreateProcessW may write to its command line, so the buffer must be a mutable string.
    std::wstring command = L"\"" + SelfPath() + L"\" " + kChildSwitch + mode;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // Suspended, so that the shared block and the patches are in place before the child's first
    // instruction runs.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                          nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW " << ::GetLastError();
      return nullptr;
    }
    // The handles are owned from here on, so later failures cannot leak them.
    child->process.Set(info.hProcess);
    child->thread.Set(info.hThread);
    child->process_id = info.dwProcessId;
    child->target = std::make_unique<TargetProcess>(info.hProcess, info.dwProcessId);
    DWORD error = 0;
    EXPECT_EQ(child->target->Init(config->policy(), {}, kIpcAreaSize, &pool_, &dispatcher_, &error),
              kOk);
    if (setup) {
      *setup = SetupChildInterceptions(dispatcher_, *config, *child->target, &error);
    }
    return child;
  }

  // Starts the child MODE with its interceptions, which must install, and
  // runs it to a clean end.
  void RunToCleanEnd(const std::wstring& mode, ConfigBase* config = nullptr) {
    // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    SandboxResult setup = kGenericError;
    std::unique_ptr<Child> child = Start(mode, &setup, config);
    ASSERT_TRUE(child);
    ASSERT_EQ(setup, kOk);
    EXPECT_EQ(child->RunToExit(), 0u);
  }

  testing_support::ScopedTempDir temp_;
  ConfigBase config_;
  WaitPool pool_;
  TestDispatcher dispatcher_;
};

// The child is never resumed: everything is read out of its memory from here, with this process's
// untouched ntdll as the reference for the original bytes.
TEST_F(InterceptionTest, PatchedStubsJumpIntoThisExecutableThroughARandomThunkArea) {
  SandboxResult setup = kGenericError;
  std::unique_ptr<Child> child = Start(L"wait", &setup);
  ASSERT_TRUE(child);
  ASSERT_EQ(setup, kOk);
  HANDLE process = child->process.Get();

  const auto* self = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  // The range of this executable comes from its own PE headers: e_lfanew leads to the NT headers,
  // which give the size of the image.
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      self + reinterpret_cast<const IMAGE_DOS_HEADER*>(self)->e_lfanew);
  const uint64_t image_begin = reinterpret_cast<uintptr_t>(self);
  const uint64_t image_end = image_begin + headers->OptionalHeader.SizeOfImage;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");

  const auto saved = ReadChild<std::array<uint64_t, kInterceptorSlotCount>>(
      process, reinterpret_cast<uintptr_t>(g_saved_entry_points));
  for (const char* name : kPatchedStubs) {
    SCOPED_TRACE(name);
    // The address is looked up here and used in the child, since ntdll is mapped at the same
    // address in both processes.
    const uint64_t stub = reinterpret_cast<uintptr_t>(::GetProcAddress(ntdll, name));
    const auto patch = ReadChild<std::array<uint8_t, kStubPatchSize>>(process, stub);
    // The patch loads a 64-bit address into rax (48 B8 and eight bytes) and jumps to it (FF E0),
    // so the target sits in bytes 2 to 9.
    ASSERT_EQ(patch[0], 0x48);
    ASSERT_EQ(patch[1], 0xB8);
    EXPECT_EQ(patch[10], 0xFF);
    EXPECT_EQ(patch[11], 0xE0);
    uint64_t target = 0;
    std::memcpy(&target, &patch[2], sizeof(target));
    // The interceptors are functions of this program, so a stub must lead into its image.
    EXPECT_GE(target, image_begin);
    EXPECT_LT(target, image_end);
    // Some saved entry point holds the stub's original bytes, read-only.
    bool found = false;
    // The list holds function names and no interceptor ids, so every saved thunk is tried. Zero
    // entries belong to ids without a patch.
    for (uint64_t thunk : saved) {
      if (!thunk) continue;
      const auto bytes = ReadChild<std::array<uint8_t, kStubSaveSize>>(process, thunk);
      found = found ||
              std::memcmp(bytes.data(), reinterpret_cast<const void*>(stub), kStubSaveSize) == 0;
    }
    EXPECT_TRUE(found);
  }
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_TRUE(::VirtualQueryEx(process, reinterpret_cast<void*>(saved[kOpenThreadId]), &info,
                               sizeof(info)));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // A call that is not intercepted keeps its stub.
  const uint64_t close = reinterpret_cast<uintptr_t>(::GetProcAddress(ntdll, "NtClose"));
  // Serves as a control: patching must not touch neighbouring stubs.
  const auto unchanged = ReadChild<std::array<uint8_t, kStubSaveSize>>(process, close);
  EXPECT_EQ(std::memcmp(unchanged.data(), reinterpret_cast<const void*>(close), kStubSaveSize), 0);
  // The child's copy of the NT table is the broker's.
  const auto table = ReadChild<std::array<uint8_t, kNtFunctionTableSize>>(
      process, reinterpret_cast<uintptr_t>(g_nt_function_table));
  EXPECT_EQ(std::memcmp(table.data(), g_nt_function_table, kNtFunctionTableSize), 0);
  // Without this, two tables of zeros would pass the comparison above.
  EXPECT_NE(NtFunction<void*>(kNtCloseSlot), nullptr);
  // The module to unload makes the child's configuration non-empty, so its pointer must be set.
  EXPECT_NE(ReadChild<uint64_t>(process, reinterpret_cast<uintptr_t>(&g_interception_records)), 0u);

  // The area's place inside its 64 KiB reservation changes from child to child.
  std::set<uint64_t> offsets = {saved[kOpenThreadId] % kAllocGranularity};
  // Two random offsets may coincide, so up to five more children are started, stopping at the
  // first that differs.
  for (int i = 0; i < 5 && offsets.size() < 2; ++i) {
    std::unique_ptr<Child> other = Start(L"wait", &setup);
    ASSERT_TRUE(other);
    ASSERT_EQ(setup, kOk);
    offsets.insert(
        ReadChild<uint64_t>(other->process.Get(),
                            reinterpret_cast<uintptr_t>(&g_saved_entry_points[kOpenThreadId])) %
        kAllocGranularity);
  }
  EXPECT_GE(offsets.size(), 2u);
}

// One suspended child without interceptions serves all three cases, each of which has to fail with
// its own result.
TEST_F(InterceptionTest, StubOfAnUnknownFormOrOutsideNtdllFailsTheSetup) {
  std::unique_ptr<Child> child = Start(L"wait", nullptr);
  ASSERT_TRUE(child);
  {
    // Not a system-call stub at all.
    InterceptionPlan plan(child->process.Get());
    ASSERT_TRUE(
        plan.AddStubPatch(L"ntdll.dll", "RtlAllocateHeap", kServiceStubPatch, kOpenThreadId));
    ::SetLastError(0);
    EXPECT_EQ(plan.InstallInterceptions(), kThunkSetupFailed);
    // The code comes from the resolver's status and must still be readable after the thunk area
    // was released.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  {
    InterceptionPlan plan(child->process.Get());
    ASSERT_TRUE(
        plan.AddStubPatch(L"kernel32.dll", "CreateFileW", kServiceStubPatch, kCreateFileId));
    // The module name is checked before the resolver is called, so this result differs from the
    // failed stub above.
    EXPECT_EQ(plan.InstallInterceptions(), kBadParams);
  }
  // A tag the dispatcher has no interception for.
  ConfigBase config;
  // An image rule puts kNtCreateSection in use, and TestDispatcher refuses that tag. The assertion
  // on the policy below makes sure that the rule is really there.
  ASSERT_EQ(config.AllowImageLoad(SelfPath().c_str()), kOk);
  ASSERT_EQ(config.Freeze(), kOk);
  ASSERT_TRUE(config.policy() && config.policy()->List(IpcTag::kNtCreateSection));
  DWORD error = 0;
  EXPECT_EQ(SetupChildInterceptions(dispatcher_, config, *child->target, &error),
            kInterceptionServiceFailed);
}

TEST_F(InterceptionTest, CreateThreadWithoutTheSubsystemGoesThroughTheBroker) {
  ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(L"create-thread"));
  // Exactly one call shows that the thread came from the broker and not from a direct
  // CreateThread.
  EXPECT_EQ(dispatcher_.calls, 1);
}

TEST_F(InterceptionTest, ImpersonationStaysUntilTheChildHasRevertedToSelf) {
  SandboxResult setup = kGenericError;
  std::unique_ptr<Child> child = Start(L"tokens", &setup);
  ASSERT_TRUE(child);
  ASSERT_EQ(setup, kOk);
  // As the broker does, the suspended main thread gets an impersonation token.
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, &raw));
  ScopedHandle process_token(raw);
  // A process token is a primary token, so an impersonation copy is made. Reusing raw is fine
  // because process_token already owns the first handle.
  ASSERT_TRUE(::DuplicateTokenEx(process_token.Get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr,
                                 SecurityImpersonation, TokenImpersonation, &raw));
  ScopedHandle impersonation(raw);
  HANDLE thread = child->thread.Get();
  // Must happen before the child is resumed, as its first step is to open this token.
  ASSERT_TRUE(::SetThreadToken(&thread, impersonation.Get()));
  EXPECT_EQ(child->RunToExit(), 0u);
}

TEST_F(InterceptionTest, ChildRunsNormallyAndOpensItsOwnThreadWithoutIpc) {
  // Outside the sandbox the module to unload loads.
  base::win::ScopedModule module(::LoadLibraryW(kUnloadedModule));
  ASSERT_TRUE(module.is_valid());
  module.Close();
  ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(L"run"));
  // Zero calls means that the threads were created, and the child's own thread opened, without the
  // broker.
  EXPECT_EQ(dispatcher_.calls, 0);
}

TEST_F(InterceptionTest, FileOutsideThePolicyIsRefusedWithoutIpc) {
  if (!base::win::platform_gaps::RunningUnderWine()) GTEST_SKIP() << "needs a restricted token";
  ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(L"deny " + temp_.path().wstring()));
  EXPECT_EQ(dispatcher_.calls, 0);
  // The error code alone could hide a file that was created before the refusal.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / L"outside.txt"));
}

TEST_F(InterceptionTest, LockdownChildWithoutFileRulesIsRefusedEveryFile) {
  if (!base::win::platform_gaps::RunningUnderWine()) GTEST_SKIP() << "needs a restricted token";
  // Replaces the fixture's configuration, so neither the file rule nor the module to unload
  // applies to this child.
  ConfigBase no_rules;
  ASSERT_EQ(no_rules.Freeze(), kOk);
  ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(L"deny " + temp_.path().wstring(), &no_rules));
  EXPECT_EQ(dispatcher_.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / L"outside.txt"));
}

TEST_F(InterceptionTest, FileUnderTheRuleIsCreatedThroughTheBroker) {
  if (!base::win::platform_gaps::RunningUnderWine()) GTEST_SKIP() << "needs a restricted token";
  // The broker creates only the file, so its directory has to exist first.
  std::filesystem::create_directory(Allowed());
  ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(L"write " + temp_.path().wstring()));
  // Only the create is brokered; writing and closing use the duplicated handle.
  EXPECT_EQ(dispatcher_.calls, 1);
  EXPECT_EQ(testing_support::ReadFileToString(std::filesystem::path(Allowed()) / L"out.txt"),
            kBrokeredText);
}

TEST_F(InterceptionTest, RefusedOpenThreadReachesTheBroker) {
  ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(L"thread"));
  EXPECT_EQ(dispatcher_.calls, 1);
  // The id and access mask must arrive unchanged, which also checks the order of the arguments.
  EXPECT_EQ(dispatcher_.thread_id, kBogusThreadId);
  EXPECT_EQ(dispatcher_.thread_access, static_cast<uint32_t>(THREAD_SUSPEND_RESUME));
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv) {
  // The same program is test runner and child; the switch on the command line sends a child to
  // RunChild.
  return sandbox::test::TestsOrChildMain(argc, argv, sandbox::kChildSwitch, sandbox::RunChild);
}
