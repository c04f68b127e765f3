// What a lowered lockdown child can do with ordinary Win32 and ntdll calls,
// as an attacker inside it would try: this test program is the broker and,
// started again by it, the child. The rules grant reads in A, any access in
// B and one pipe; lockdown_refusal_test.py lays out the directories (with a
// link in B that leads out) and judges the disk from Linux afterwards.
#include <windows.h>
#include <winsock2.h>

#include <winternl.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_reg_key.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/broker_services_impl.h"
#include "sandbox/win/src/config/filesystem_policy.h"
#include "sandbox/win/src/target/target_services_impl.h"
#include "sandbox/win/src/test/broker_test_support.h"
#include "sandbox/win/src/test/self_child_main.h"

extern "C" {
// Declared by hand so that the child can call ntdll directly and show that a refusal does not
// depend on going through the Win32 functions.
NTSTATUS NTAPI NtDeleteFile(POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI NtQueryAttributesFile(POBJECT_ATTRIBUTES attributes, void* information);
NTSTATUS NTAPI NtCreateUserProcess(PHANDLE process, PHANDLE thread, ACCESS_MASK process_access,
                                   ACCESS_MASK thread_access, POBJECT_ATTRIBUTES process_attributes,
                                   POBJECT_ATTRIBUTES thread_attributes, ULONG process_flags,
                                   ULONG thread_flags, void* parameters, void* create_info,
                                   void* attribute_list);
}

namespace sandbox {
namespace {

using test::Split;

using base::win::ScopedHandle;

// Starts the child's part of this same executable. What follows the equals sign is a list
// separated by bars, a character Windows paths cannot contain.
constexpr wchar_t kChildSwitch[] = L"--refusal-test-child=";
// Milliseconds. It bounds the broker's wait for the child as well as the waits around the child's
// helper thread, so that a hang ends as a failure.
constexpr DWORD kWait = 20000;
constexpr char kPipeMessage[] = "written by a sandboxed child\n";
constexpr NTSTATUS kDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr ULONG kFileLinkInformationClass = 11;
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Built from the broker's process id, which the child also receives, so both sides arrive at the
// same name: id 4321 gives orvane_refusal_4321. Separate runs do not meet each other's leftovers.
std::wstring MarkerName(DWORD broker_id) { return L"orvane_refusal_" + std::to_wstring(broker_id); }

// ---- The child's side ----

#define CHILD_CHECK(step, condition) \
  do {                               \
    if (!(condition)) return step;   \
  } while (0)

// Shares reading, writing and deletion, so a handle still open in this test cannot cause a sharing
// violation that would pass for a refusal by the sandbox.
ScopedHandle Open(const std::wstring& path, DWORD access, DWORD disposition = OPEN_EXISTING) {
  return ScopedHandle(::CreateFileW(path.c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Returns at most 64 bytes, enough for the short test files. A failed open and an empty file both
// give an empty string, so compare the result with text that is not empty.
std::string ReadAll(const std::wstring& path) {
  ScopedHandle file = Open(path, GENERIC_READ);
  char text[64] = {};
  DWORD read = 0;
  if (!file.is_valid() || !::ReadFile(file.Get(), text, sizeof(text), &read, nullptr)) return "";
  return std::string(text, read);
}

bool Write(const std::wstring& path, const char* text) {
  // CREATE_NEW fails if the file is already there, so success shows that the child really created
  // it; the directory has to be laid out afresh for each run.
  ScopedHandle file = Open(path, GENERIC_WRITE, CREATE_NEW);
  DWORD written = 0;
  return file.is_valid() &&
         ::WriteFile(file.Get(), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// The NT call on an NT name, as code that skips the Win32 layer makes it.
template <typename Call>
NTSTATUS ByNtName(const std::wstring& path, Call call) {
  // The NT form of a Win32 path. The string's lengths are in bytes without a terminator: C:\x
  // becomes eight characters and a Length of 16.
  std::wstring name = L"\\??\\" + path;
  UNICODE_STRING unicode = {static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                            static_cast<USHORT>(name.size() * sizeof(wchar_t)), name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // The attributes point at locals of this function, so CALL has to finish with them before it
  // returns.
  return call(&attributes);
}

// A rename or link record of CLASS to TARGET, set through FILE.
NTSTATUS SetName(HANDLE file, ULONG info_class, const std::wstring& target) {
  const std::wstring name = L"\\??\\" + target;
  // Rounded up to whole 8-byte elements for alignment: with a name offset of 20 and nine
  // characters, 20 + 18 = 38 bytes need five elements. They start as zeros, which leaves the
  // replace flag off and the root directory null.
  std::vector<uint64_t> record((kRenameNameOffset + name.size() * sizeof(wchar_t) + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(record.data());
  const uint32_t length = static_cast<uint32_t>(name.size() * sizeof(wchar_t));
  std::memcpy(bytes + kRenameNameLengthOffset, &length, sizeof(length));
  std::memcpy(bytes + kRenameNameOffset, name.data(), length);
  IO_STATUS_BLOCK io = {};
  // Passes the exact record size and not the rounded one. Rename and link records share this
  // layout, so the class alone decides which operation is asked for.
  return ::NtSetInformationFile(file, &io, bytes, static_cast<ULONG>(kRenameNameOffset + length),
                                static_cast<FILE_INFORMATION_CLASS>(info_class));
}

// Marks the file for deletion through the handle, which requires the DELETE right; the name
// disappears when the last handle is closed.
bool SetsDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
}

bool RefusedAttributes(const std::wstring& path) {
  ::SetLastError(0);
  // The error must be access denied: "file not found" would tell the child that nothing is there.
  // Clearing the last error first keeps an old value from satisfying the test.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
      ::GetLastError() != ERROR_ACCESS_DENIED) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  return !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
         ::GetLastError() == ERROR_ACCESS_DENIED;
}

// ARGS: the directory, the broker's process id and main thread id, the pipe.
int RunRefusalChild(const std::vector<std::wstring>& args) {
  // The list begins with a bar, so element 0 is the empty piece before it and the directory is
  // element 1.
  const std::wstring dir = args.at(1);
  const DWORD broker_id = std::stoul(args.at(2));
  const DWORD broker_thread = std::stoul(args.at(3));
  const std::wstring a = dir + L"\\A\\", b = dir + L"\\B\\", out = dir + L"\\out\\";
  TargetServices* target = TargetServicesImpl::GetInstance();
  // Each check returns its step number when it fails, and that number becomes the exit code the
  // broker reports. Init has to come before LowerPrivileges, and the state is checked so that the
  // later refusals are known to come from a lowered process.
  CHILD_CHECK(1, target->Init() == kOk);
  WSADATA winsock;
  // Winsock starts while the process still has its rights. Otherwise the socket checks further
  // down would fail merely because the library was not initialized, and prove nothing.
  CHILD_CHECK(1, ::WSAStartup(MAKEWORD(2, 2), &winsock) == 0);
  target->LowerPrivileges();
  CHILD_CHECK(2, target->State() == ProcessStateValue::kLowered);

  // Permitted: reads in A; create, write, rename and delete in B; the pipe.
  CHILD_CHECK(3, ReadAll(a + L"data.txt") == "hello");
  CHILD_CHECK(4, ::GetFileAttributesW((a + L"data.txt").c_str()) != INVALID_FILE_ATTRIBUTES);
  CHILD_CHECK(5, Write(b + L"new.txt", "new"));
  CHILD_CHECK(6, ::MoveFileExW((b + L"new.txt").c_str(), (b + L"renamed.txt").c_str(), 0));
  CHILD_CHECK(7, ::DeleteFileW((b + L"doomed.txt").c_str()));
  {
    // The handle is opened with DELETE alone. Its block ends right after the check, so the handle
    // closes and the file goes before the next step.
    ScopedHandle deletable = Open(b + L"deleted-by-handle.txt", DELETE);
    CHILD_CHECK(8, deletable.is_valid() && SetsDeletion(deletable.Get()));
  }
  {
    ScopedHandle pipe = Open(args.at(4), GENERIC_WRITE);
    DWORD written = 0;
    // sizeof counts the terminating NUL, so one is taken off: 29 of the array's 30 bytes go
    // through the pipe, which is what the broker compares.
    CHILD_CHECK(9, pipe.is_valid() && ::WriteFile(pipe.Get(), kPipeMessage,
                                                  sizeof(kPipeMessage) - 1, &written, nullptr));
  }

  // Renames and links out of B, out of A, onto a file outside, through a link.
  CHILD_CHECK(10, !::MoveFileExW((b + L"f1.txt").c_str(), (out + L"moved.txt").c_str(), 0));
  CHILD_CHECK(11, !::MoveFileExW((b + L"f1.txt").c_str(), (a + L"moved.txt").c_str(), 0));
  // The replace flag is needed here: without it the move would fail simply because victim.txt
  // exists, whatever the sandbox does.
  CHILD_CHECK(12, !::MoveFileExW((b + L"f1.txt").c_str(), (out + L"victim.txt").c_str(),
                                 MOVEFILE_REPLACE_EXISTING));
  // The target's text lies inside B and matches its rule, but linked leads out of B. The refusal
  // therefore has to depend on where the path ends up, not just on its spelling.
  CHILD_CHECK(13, !::MoveFileExW((b + L"f1.txt").c_str(), (b + L"linked\\moved.txt").c_str(), 0));
  CHILD_CHECK(14, !::MoveFileExW((a + L"data.txt").c_str(), (b + L"stolen.txt").c_str(), 0));
  CHILD_CHECK(15,
              !::CreateHardLinkW((out + L"link.txt").c_str(), (b + L"f1.txt").c_str(), nullptr));
  // Both names are in B, where any access is granted, and the link is still refused, as there is
  // no brokered way to create one.
  CHILD_CHECK(16, !::CreateHardLinkW((b + L"link.txt").c_str(), (b + L"f1.txt").c_str(), nullptr));
  // Straight to ntdll: delete by name, rename and link by handle.
  for (const std::wstring& victim : {a + L"data.txt", out + L"victim.txt", b + L"f2.txt"}) {
    // Includes a file in B that the child may delete by other means: deletion by name through this
    // call is refused regardless of the rules. f2.txt must survive, since it is opened again
    // below.
    CHILD_CHECK(17, ByNtName(victim, [](POBJECT_ATTRIBUTES name) {
                      return ::NtDeleteFile(name);
                    }) == kDenied);
  }
  ScopedHandle read_only = Open(a + L"data.txt", GENERIC_READ);
  CHILD_CHECK(18, read_only.is_valid());
  CHILD_CHECK(19, SetName(read_only.Get(), kFileRenameInformationClass, out + L"stolen.txt") < 0);
  CHILD_CHECK(20, SetName(read_only.Get(), kFileRenameInformationClass, b + L"stolen.txt") < 0);
  CHILD_CHECK(21, !SetsDeletion(read_only.Get()));
  // Read and write access do not include DELETE, so renaming, linking and deleting through this
  // handle must fail even though both names would lie in B.
  ScopedHandle writable = Open(b + L"f2.txt", GENERIC_READ | GENERIC_WRITE);
  CHILD_CHECK(22, writable.is_valid());
  CHILD_CHECK(23, SetName(writable.Get(), kFileRenameInformationClass, b + L"f2-moved.txt") < 0);
  CHILD_CHECK(24, SetName(writable.Get(), kFileLinkInformationClass, b + L"f2-link.txt") < 0);
  CHILD_CHECK(25, !SetsDeletion(writable.Get()));

  // The disk outside the rules answers alike for what is there and what is not.
  CHILD_CHECK(26, RefusedAttributes(out + L"victim.txt"));
  // Together with the check before and after it, covers an existing file, a missing file and a
  // missing directory. All three must give the same error, so that the child cannot probe the
  // disk.
  CHILD_CHECK(27, RefusedAttributes(out + L"missing.txt"));
  CHILD_CHECK(28, RefusedAttributes(dir + L"\\missing\\missing.txt"));
  uint8_t basic[kBasicInformationSize];
  CHILD_CHECK(29, ByNtName(out + L"victim.txt", [&](POBJECT_ATTRIBUTES name) {
                    return ::NtQueryAttributesFile(name, basic);
                  }) == kDenied);

  // Only itself and its own threads.
  CHILD_CHECK(30, !ScopedHandle(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, broker_id)).is_valid());
  CHILD_CHECK(
      31,
      !ScopedHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, broker_id)).is_valid());
  CHILD_CHECK(31, !ScopedHandle(::OpenThread(THREAD_ALL_ACCESS, FALSE, broker_thread)).is_valid());
  ScopedHandle self(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
  // Comparing the ids shows that the handle really refers to this process and is not just some
  // valid handle.
  CHILD_CHECK(32, self.is_valid() && ::GetProcessId(self.Get()) == ::GetCurrentProcessId());
  ScopedHandle own_thread(
      ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentThreadId()));
  CHILD_CHECK(33, own_thread.is_valid());

  // Its other threads are opened for it by the broker.
  {
    // The helper thread waits on this event, so it is still alive when it is opened by id. Waiting
    // for it at the end of the block keeps the event's handle open until the thread is done with
    // it.
    ScopedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD other_id = 0;
    ScopedHandle other(::CreateThread(
        nullptr, 0, [](void* event) -> DWORD { return ::WaitForSingleObject(event, kWait); },
        stop.Get(), 0, &other_id));
    ScopedHandle opened(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, other_id));
    ::SetEvent(stop.Get());
    CHILD_CHECK(34,
                other.is_valid() && opened.is_valid() && ::GetThreadId(opened.Get()) == other_id);
    ::WaitForSingleObject(other.Get(), kWait);
  }

  // No pipe or mailslot server, under any name.
  const std::wstring server_name = L"orvane_refusal_server_" + std::to_wstring(broker_id);
  CHILD_CHECK(35, !ScopedHandle(::CreateNamedPipeW((L"\\\\.\\pipe\\" + server_name).c_str(),
                                                   PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0,
                                                   nullptr))
                       .is_valid());
  CHILD_CHECK(35, !ScopedHandle(::CreateMailslotW((L"\\\\.\\mailslot\\" + server_name).c_str(), 0,
                                                  0, nullptr))
                       .is_valid());

  // No new process, which would run outside the sandbox.
  {
    // CreateProcessW may write to the command line, hence a modifiable string. Should the process
    // start after all, listing the tests makes it exit without running them.
    std::wstring command_line = L"\"" + test::SelfPath() + L"\" --gtest_list_tests";
    // The structures are zeroed, so that after a failed creation the two scoped handles hold null
    // and there is nothing to close.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    const BOOL created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                                          nullptr, nullptr, &startup, &info);
    ScopedHandle process(info.hProcess), thread(info.hThread);
    CHILD_CHECK(36, !created);
    // Refused before the system would read the (missing) parameters.
    HANDLE raw_process = nullptr, raw_thread = nullptr;
    CHILD_CHECK(
        34, ::NtCreateUserProcess(&raw_process, &raw_thread, PROCESS_ALL_ACCESS, THREAD_ALL_ACCESS,
                                  nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr) == kDenied);
  }

  // No socket of any kind.
  CHILD_CHECK(37, ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) == INVALID_SOCKET);
  CHILD_CHECK(37, ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) == INVALID_SOCKET);

  // No key created or opened for writing, no value set; reads stay.
  const std::wstring marker = MarkerName(broker_id);
  const std::wstring marker_key = L"Software\\" + marker;
  base::win::ScopedRegKey key;
  // The marker key does not exist, so this asks for a creation although only KEY_READ is
  // requested; a filter that looked at the access mask alone would miss it.
  CHILD_CHECK(38, ::RegCreateKeyExW(HKEY_CURRENT_USER, marker_key.c_str(), 0, nullptr, 0, KEY_READ,
                                    nullptr, key.Receive(), nullptr) != ERROR_SUCCESS);
  CHILD_CHECK(
      39, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, marker_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.Receive(), nullptr) != ERROR_SUCCESS);
  CHILD_CHECK(40, ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.Receive()) !=
                      ERROR_SUCCESS);
  // MAXIMUM_ALLOWED must still yield a usable key, but without write rights: setting a value
  // through it fails in the next check.
  CHILD_CHECK(41, ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, MAXIMUM_ALLOWED,
                                  key.Receive()) == ERROR_SUCCESS);
  const DWORD value = 1;
  CHILD_CHECK(
      39, ::RegSetValueExW(key.Get(), marker.c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof(value)) != ERROR_SUCCESS);
  key.Close();
  // The predefined roots may still hold the handles opened before lowering;
  // the broker made the kept key to be deleted.
  const std::wstring kept_key = marker_key + L"_kept";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // Tried through the roots themselves, whose handles may date from before the lowering. The
    // refusal must therefore come at the time of the call and not only when a key is opened.
    CHILD_CHECK(42, ::RegSetValueExW(root, marker.c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value),
                                     sizeof(value)) != ERROR_SUCCESS);
    CHILD_CHECK(43, ::RegDeleteKeyValueW(root, kept_key.c_str(), L"kept") != ERROR_SUCCESS);
    CHILD_CHECK(44, ::RegDeleteTreeW(root, kept_key.c_str()) != ERROR_SUCCESS);
  }
  // Hives are neither loaded from a file in B nor saved anywhere.
  CHILD_CHECK(45,
              ::RegLoadKeyW(HKEY_USERS, marker.c_str(), (b + L"f1.txt").c_str()) != ERROR_SUCCESS);
  CHILD_CHECK(46, ::RegSaveKeyExW(HKEY_CURRENT_USER, (out + L"hive").c_str(), nullptr,
                                  REG_LATEST_FORMAT) != ERROR_SUCCESS);
  CHILD_CHECK(47, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, key.Receive()) ==
                      ERROR_SUCCESS);
  key.Close();
  // Creating a key that exists just opens it, so with read access this has to succeed. It is the
  // counterpart of the refused creation of the marker key above.
  CHILD_CHECK(48, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, nullptr, 0, KEY_READ,
                                    nullptr, key.Receive(), nullptr) == ERROR_SUCCESS);
  key.Close();
  return 0;
}

// ---- The broker's side ----

bool KeyExists(HKEY root, const std::wstring& path) {
  // Any failure to open counts as absent, so it is the broker, with its full rights, that has to
  // ask.
  base::win::ScopedRegKey key;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
    return false;
  key.Close();
  return true;
}

bool ValueExists(HKEY root, const wchar_t* path, const std::wstring& name) {
  // With no buffers the call only looks the value up. A null path means the root key itself, which
  // is how the test looks for values the child left there.
  return ::RegGetValueW(root, path, name.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

// A key with one value that the child tries to remove; gone with this object.
class KeptKey {
 public:
  KeptKey(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {
    base::win::ScopedRegKey key;
    const DWORD value = 7;
    // True only if both the key and its value were made; the value is written through the handle
    // from the first call, so the order is fixed. The handle closes with the constructor, while
    // the key stays until destruction.
    created_ =
        ::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          key.Receive(), nullptr) == ERROR_SUCCESS &&
        ::RegSetValueExW(key.Get(), L"kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof(value)) == ERROR_SUCCESS;
  }
  // A copy would delete the registry key when it is destroyed, while the other object still relies
  // on it.
  KeptKey(const KeptKey&) = delete;
  KeptKey& operator=(const KeptKey&) = delete;
  ~KeptKey() {
    ::RegDeleteTreeW(root_, path_.c_str());
    ::RegDeleteKeyW(root_, path_.c_str());
  }
  bool created() const { return created_; }
  // Asks the registry afresh each time, so a call after the child has ended shows what the child
  // left behind.
  bool intact() const { return ValueExists(root_, path_.c_str(), L"kept"); }

 private:
  HKEY root_;
  std::wstring path_;
  bool created_ = false;
};

// The directory comes in ORVANE_SANDBOX_REFUSAL_DIR from the Linux side,
// which checks the disk afterwards.
TEST(LockdownRefusalTest, LoweredChildChangesAndLearnsNothingOutsideItsRules) {
  wchar_t dir[MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(L"ORVANE_SANDBOX_REFUSAL_DIR", dir, MAX_PATH)) {
    GTEST_SKIP() << "run by lockdown_refusal_test.py";
  }
  BrokerServicesImpl broker;
  ASSERT_EQ(broker.Init(new test::InlineDelegate()), kOk);
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\orvane_refusal_test_" + std::to_wstring(::GetCurrentProcessId());
  // The server end exists before the child starts, because the child opens it by name and does not
  // wait for it to appear.
  test::OneMessagePipe pipe(pipe_name);
  ASSERT_TRUE(pipe.is_valid());
  const std::wstring marker = MarkerName(::GetCurrentProcessId());
  // Declared before the launch so that they outlive the child; their destructors clean up when the
  // test ends, also after a failed assertion.
  KeptKey kept_user(HKEY_CURRENT_USER, L"Software\\" + marker + L"_kept");
  KeptKey kept_machine(HKEY_LOCAL_MACHINE, L"Software\\" + marker + L"_kept");
  ASSERT_TRUE(kept_user.created() && kept_machine.created());
  LaunchPolicy* policy = broker.NewPolicy();
  LaunchConfig* config = policy->Config();
  ASSERT_EQ(config->SetTokenLevels(USER_RESTRICTED_SAME_ACCESS, USER_LOCKDOWN), kOk);
  ASSERT_EQ(config->SetJobLevel(JobLevel::kLockdown, 0), kOk);
  // Reads alone are granted below A and any access below B. The out directory has no rule at all,
  // which is what the refusals in the child are measured against.
  ASSERT_EQ(config->AddFileRule(FileAccess::kReadOnly, (std::wstring(dir) + L"\\A\\*").c_str()),
            kOk);
  ASSERT_EQ(config->AddFileRule(FileAccess::kAnyAccess, (std::wstring(dir) + L"\\B\\*").c_str()),
            kOk);
  ASSERT_EQ(
      config->AddFileRule(
          FileAccess::kAnyAccess,
          (L"\\??\\pipe\\orvane_refusal_test_" + std::to_wstring(::GetCurrentProcessId())).c_str()),
      kOk);

  const std::wstring command_line = L"\"" + test::SelfPath() + L"\" " + kChildSwitch + L"|" + dir +
                                    L"|" + std::to_wstring(::GetCurrentProcessId()) + L"|" +
                                    std::to_wstring(::GetCurrentThreadId()) + L"|" + pipe_name;
  test::Spawned child;
  // The result is read in the next statement, so this relies on the callback having filled CHILD
  // by the time the call returns, which the inline delegate is there to provide.
  broker.SpawnTargetAsync(command_line.c_str(), policy, new test::KeepSpawn(&child));
  ASSERT_EQ(child.result, kOk) << child.last_error;
  ::ResumeThread(child.thread.Get());
  // Stands for a child that did not finish in time. It is far above the step numbers, so a timeout
  // cannot be mistaken for a failed check.
  DWORD exit_code = 0xDEAD;
  if (::WaitForSingleObject(child.process.Get(), kWait) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(child.process.Get(), &exit_code);
  } else {
    ::TerminateProcess(child.process.Get(), 0xDEAD);
  }
  EXPECT_EQ(exit_code, 0u) << "the first check that failed in the child";

  // The pipe in the rules was opened for the child by this process.
  EXPECT_EQ(pipe.Message(), kPipeMessage);
  // The client recorded by the pipe is this process and not the child, which shows that the broker
  // opened the pipe and handed the handle over.
  EXPECT_EQ(pipe.ClientProcessId(), ::GetCurrentProcessId());
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // The child's registry attempts are checked from outside as well, so a call that reported
    // failure but still changed something is caught.
    EXPECT_FALSE(KeyExists(root, L"Software\\" + marker));
    EXPECT_FALSE(ValueExists(root, nullptr, marker));
    EXPECT_FALSE(ValueExists(root, L"Software", marker));
  }
  EXPECT_TRUE(kept_user.intact());
  EXPECT_TRUE(kept_machine.intact());
}

}  // namespace
}  // namespace sandbox

// One executable plays both parts: with the child switch it runs the child's checks and returns
// their step number, otherwise it runs the tests.
int main(int argc, char** argv) {
  return sandbox::test::TestsOrChildMain(
      argc, argv, sandbox::kChildSwitch, [](const std::wstring& arguments) {
        return sandbox::RunRefusalChild(sandbox::test::Split(arguments));
      });
}
