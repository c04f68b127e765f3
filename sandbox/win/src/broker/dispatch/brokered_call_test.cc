// Brokered calls between this test program as the broker and itself as a
// real sandboxed child (the variables the broker writes must sit at the same
// addresses). Each child runs one scenario and exits with 0, or with the
// number of the first check that failed.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/broker_services_impl.h"
#include "sandbox/win/src/config/filesystem_policy.h"
#include "sandbox/win/src/target/crosscall_client.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"
#include "sandbox/win/src/target/target_shared_block.h"
#include "sandbox/win/src/test/broker_test_support.h"
#include "testing/support/test_support.h"

extern "C" {
// Declared by hand for the direct calls in QueryCall, whose outcome ChildLinks compares with the
// brokered one.
NTSTATUS NTAPI NtQueryAttributesFile(POBJECT_ATTRIBUTES attributes, void* information);
NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes, void* information);
}

namespace sandbox {
namespace {

using test::Split;

using base::win::ScopedHandle;
using test::InlineDelegate;
using test::KeepSpawn;
using test::SelfPath;
using test::Spawned;

// The scenario follows the equals sign, its parts separated by a bar, as in files|C:\dir. main
// passes on everything after the switch, so nothing may come behind the scenario on the command
// line.
constexpr wchar_t kChildSwitch[] = L"--brokered-test-child=";
constexpr wchar_t kBrokerSwitch[] = L"--brokered-test-broker=";
// In milliseconds. It bounds the waits on both sides, so a hung child becomes a failed test and
// not a stuck run.
constexpr DWORD kWait = 20000;

constexpr uint32_t kObjCaseInsensitive = 0x40;
constexpr uint32_t kSyncFileOptions = 0x20 | 0x40;  // synchronous, not a directory
constexpr uint32_t kFileCreate = 2;
constexpr uint32_t kFileOverwriteIf = 5;
constexpr uint32_t kOpenByFileId = 0x2000;

// ---- The child's side ----

SharedMemIpcClient& Client() {
  // Built on first use and then kept, so all calls of one child share a client.
  // ChildOutlivesBroker needs that when it asks broker_gone() after a call made through Call.
  static SharedMemIpcClient client(SharedIpcArea());
  return client;
}

// RESULT tells whether the request itself went through; the outcome of the brokered system call is
// in the answer's status. A call refused by the rules therefore gives kOk together with an
// access-denied status.
template <typename... Args>
CallAnswer Call(SandboxResult* result, IpcTag tag, const Args&... args) {
  CallAnswer answer = {};
  *result = SendRequest(&Client(), tag, &answer, args...);
  return answer;
}

// A request packed normally and then spoiled by EDIT before it is sent.
template <typename Edit>
SandboxResult SendSpoiled(IpcTag tag, const IpcInParam* params, size_t count, Edit edit) {
  uint8_t* buffer = Client().AcquireChannel();
  if (!buffer) return kNoSpace;
  PackedRequest packed;
  SandboxResult result = PackRequest(buffer, kIpcChannelSize, tag, params, count, &packed);
  // If packing already fails, nothing is sent and the packing result is returned.
  if (result == kOk) {
    edit(buffer);
    CallAnswer answer = {};
    result = Client().SignalAndWait(buffer, &answer);
  }
  // After kChannelError the channel is not handed back, as the state of a broken call is left to
  // the client. In all other cases, failed packing included, it must be released or it would stay
  // taken for later calls.
  if (result != kChannelError) Client().ReleaseChannel(buffer);
  return result;
}

// Returns STEP from the enclosing function, so it works just in functions that return int. The
// step becomes the exit code of the child and shows up in the parent's EXPECT_EQ. Zero is taken by
// success, and inside a loop one number covers all rounds.
#define CHILD_CHECK(step, condition) \
  do {                               \
    if (!(condition)) return step;   \
  } while (0)

int ChildPings() {
  // The null test has to come first: the first Client() call builds the client on this very area.
  CHILD_CHECK(1, SharedIpcArea() != nullptr && Client().channel_count() == 7);
  SandboxResult result;
  const DWORD before = ::GetTickCount();
  CallAnswer answer = Call(&result, IpcTag::kPing1, uint32_t{5});
  // The second extended value is twice the cookie: 5 gives 10 here, and 21 gives 42 in check 13.
  CHILD_CHECK(2, result == kOk && answer.extended_count == 2 && answer.extended[1] == 10);
  // The first extended value is compared with BEFORE as a tick count. That works across processes
  // because the count belongs to the system and not to a process.
  CHILD_CHECK(3, answer.extended[0] - before < 5000);

  uint32_t value = 7;
  answer = Call(&result, IpcTag::kPing2, InOutBuffer{&value, sizeof(value)});
  // The answer comes back through the caller's own buffer, tripled: 7 becomes 21.
  CHILD_CHECK(4, result == kOk && value == 21);
  uint64_t wide = 7;
  answer = Call(&result, IpcTag::kPing2, InOutBuffer{&wide, sizeof(wide)});
  // The parameter type is the same as before but the size is 8 bytes instead of 4. That is
  // kIpcFailed, not the kBadIpc of a type mismatch, and the buffer must keep its 7.
  CHILD_CHECK(5, result == kIpcFailed && wide == 7);

  // Types that match no registered call, and a tag with no dispatcher.
  answer = Call(&result, IpcTag::kPing1, std::wstring_view(L"5"));
  CHILD_CHECK(6, result == kBadIpc);
  answer = Call(&result, IpcTag::kPing1, uint32_t{5}, uint32_t{6});
  CHILD_CHECK(7, result == kBadIpc);
  answer = Call(&result, IpcTag::kGetStockObject, uint32_t{5});
  CHILD_CHECK(8, result == kBadIpc);

  // Malformed requests, spoiled after packing.
  const uint32_t cookie = 5;
  const IpcInParam ping[] = {{kUint32Param, &cookie, sizeof(cookie)}};
  // Makes an edit that overwrites the 64-bit parameter count of a packed request. One parameter
  // was packed, so 0 and 10 both contradict the rest of the request.
  auto set_count = [](uint64_t count) {
    return [count](uint8_t* buffer) {
      std::memcpy(buffer + kRequestCountOffset, &count, sizeof(count));
    };
  };
  CHILD_CHECK(9, SendSpoiled(IpcTag::kPing1, ping, 1, set_count(0)) == kBadIpc);
  CHILD_CHECK(10, SendSpoiled(IpcTag::kPing1, ping, 1, set_count(10)) == kBadIpc);
  // Goes back one ParamSlot from the end of a one-parameter header and overwrites the 4 bytes at
  // offset 4 in it. With 2000 there, the slot no longer agrees with the 4-byte cookie that was
  // packed.
  CHILD_CHECK(11, SendSpoiled(IpcTag::kPing1, ping, 1, [](uint8_t* buffer) {
                    const uint32_t end = 2000;
                    std::memcpy(buffer + RequestHeaderSize(1) - sizeof(ParamSlot) + 4, &end,
                                sizeof(end));
                  }) == kBadIpc);
  const wchar_t text[] = L"ab";
  // Three bytes end in the middle of the second wchar_t. The parameter is wrong from the start, so
  // the edit has nothing to do.
  const IpcInParam odd[] = {{kWideStringParam, text, 3}};
  CHILD_CHECK(12, SendSpoiled(IpcTag::kPing1, odd, 1, [](uint8_t*) {}) == kBadIpc);
  // The channels still work afterwards.
  answer = Call(&result, IpcTag::kPing1, uint32_t{21});
  // Several refused requests came before this one, so a channel or broker thread upset by them
  // would show here.
  CHILD_CHECK(13, result == kOk && answer.extended[1] == 42);
  return 0;
}

// HANDLE owns what answer.handle merely repeats as a number. An Opened that is passed straight to
// Denied closes an unexpectedly granted handle when the temporary ends.
struct Opened {
  SandboxResult result;
  CallAnswer answer;
  ScopedHandle handle;
};

Opened OpenFileCall(const std::wstring& name, uint32_t access,
                    uint32_t options = kSyncFileOptions) {
  Opened opened;
  // The argument types decide the parameter types of the request, hence the explicit uint32_t.
  // Types that match no registered call come back as kBadIpc, as ChildPings checks.
  opened.answer = Call(&opened.result, IpcTag::kNtOpenFile, std::wstring_view(name),
                       kObjCaseInsensitive, access, uint32_t{FILE_SHARE_READ}, options);
  if (opened.answer.handle) opened.handle.Set(reinterpret_cast<HANDLE>(opened.answer.handle));
  return opened;
}

Opened CreateFileCall(const std::wstring& name, uint32_t access, uint32_t disposition) {
  Opened opened;
  opened.answer = Call(&opened.result, IpcTag::kNtCreateFile, std::wstring_view(name),
                       kObjCaseInsensitive, access, uint32_t{FILE_ATTRIBUTE_NORMAL},
                       uint32_t{FILE_SHARE_READ}, disposition, kSyncFileOptions);
  if (opened.answer.handle) opened.handle.Set(reinterpret_cast<HANDLE>(opened.answer.handle));
  return opened;
}

// A proper refusal is an answered request, so kOk is required. Were it left out, a request
// rejected for its form could pass for one the rules refused.
bool Denied(const Opened& opened) {
  return opened.result == kOk && opened.answer.status == kStatusAccessDenied &&
         opened.answer.handle == 0;
}

// The name length is in bytes and counts no terminator: C:\renamed.txt has 14 characters, so 28 is
// stored. The other fields keep the vector's zeros, which asks for neither replacing an existing
// file nor a root directory.
std::vector<uint8_t> RenameRecord(const std::wstring& target) {
  std::vector<uint8_t> record(kRenameNameOffset + target.size() * sizeof(wchar_t));
  const uint32_t length = static_cast<uint32_t>(target.size() * sizeof(wchar_t));
  std::memcpy(record.data() + kRenameNameLengthOffset, &length, sizeof(length));
  std::memcpy(record.data() + kRenameNameOffset, target.data(), length);
  return record;
}

SandboxResult Rename(HANDLE file, const std::wstring& target, CallAnswer* answer) {
  std::vector<uint8_t> record = RenameRecord(target);
  uint64_t io[2] = {};
  const uint32_t length = static_cast<uint32_t>(record.size());
  const void* handle = file;
  *answer = {};
  // The parameters follow NtSetInformationFile: handle, status block, record, record length,
  // class. The length goes out twice, as the size of the in/out buffer and as a value of its own.
  return SendRequest(&Client(), IpcTag::kNtSetInfoRename, answer, handle,
                     InOutBuffer{io, sizeof(io)}, InOutBuffer{record.data(), length}, length,
                     kFileRenameInformationClass);
}

// ARGS: the test directory.
int ChildFiles(const std::vector<std::wstring>& args) {
  // The native calls take NT paths, so the prefix is added here. The direct CreateFileW calls
  // further down use the plain argument.
  const std::wstring dir = L"\\??\\" + args.at(1);
  const std::wstring allowed = dir + L"\\allowed\\data.txt";
  const std::wstring secret = dir + L"\\secret\\data.txt";

  Opened file = OpenFileCall(allowed, FILE_GENERIC_READ);
  CHILD_CHECK(1, file.result == kOk && file.answer.status == 0 && file.handle.is_valid());
  char text[16] = {};
  DWORD read = 0;
  // Reading through the handle shows that it is valid in this process, not just a number that
  // means something in the broker.
  CHILD_CHECK(2, ::ReadFile(file.handle.get(), text, sizeof(text), &read, nullptr) &&
                     std::string(text, read) == "hello");
  CHILD_CHECK(3, Denied(OpenFileCall(secret, FILE_GENERIC_READ)));
  // A read-only rule: opening is brokered, overwriting is not.
  CHILD_CHECK(4, CreateFileCall(allowed, GENERIC_READ, kFileOpenDisposition).answer.status == 0);
  // Same file and same access as the check before; the overwriting disposition alone turns the
  // answer into a refusal, since it would empty the file even with GENERIC_READ.
  CHILD_CHECK(5, Denied(CreateFileCall(allowed, GENERIC_READ, kFileOverwriteIf)));
  CHILD_CHECK(6, Denied(OpenFileCall(allowed, FILE_GENERIC_WRITE)));
  // Names and options the rules would let through are refused all the same.
  CHILD_CHECK(7, Denied(OpenFileCall(allowed + std::wstring(1, L'\0') + L"x", FILE_GENERIC_READ)));
  // As text this begins with the allowed directory and fits a rule ending in allowed\*, yet it
  // resolves to the file in secret.
  CHILD_CHECK(8, Denied(OpenFileCall(dir + L"\\allowed\\..\\secret\\data.txt", FILE_GENERIC_READ)));
  // With this option the name is taken as a file id and not as a path, so matching it against path
  // rules would mean nothing.
  CHILD_CHECK(9,
              Denied(OpenFileCall(allowed, FILE_GENERIC_READ, kSyncFileOptions | kOpenByFileId)));

  SandboxResult result;
  uint8_t basic[kBasicInformationSize] = {};
  CallAnswer answer = Call(&result, IpcTag::kNtQueryAttributesFile, std::wstring_view(allowed),
                           kObjCaseInsensitive, InOutBuffer{basic, sizeof(basic)});
  uint32_t attributes = 0;
  // The attributes follow four 8-byte times in the basic information, hence offset 32.
  std::memcpy(&attributes, basic + 32, sizeof(attributes));
  CHILD_CHECK(11, result == kOk && answer.status == 0 && attributes != 0);
  // One byte too small for the record, so the request must fail as a whole instead of returning a
  // shortened record.
  answer = Call(&result, IpcTag::kNtQueryAttributesFile, std::wstring_view(allowed),
                kObjCaseInsensitive, InOutBuffer{basic, sizeof(basic) - 1});
  CHILD_CHECK(12, result == kIpcFailed);
  uint8_t full[kNetworkOpenInformationSize] = {};
  answer = Call(&result, IpcTag::kNtQueryFullAttributesFile, std::wstring_view(allowed),
                kObjCaseInsensitive, InOutBuffer{full, sizeof(full)});
  uint64_t end_of_file = 0;
  // Four times and the allocation size, 8 bytes each, come before the end of file, hence offset
  // 40. The expected 5 is the length of hello, which the test wrote into the file.
  std::memcpy(&end_of_file, full + 40, sizeof(end_of_file));
  CHILD_CHECK(13, result == kOk && answer.status == 0 && end_of_file == 5);
  answer = Call(&result, IpcTag::kNtQueryAttributesFile, std::wstring_view(secret),
                kObjCaseInsensitive, InOutBuffer{basic, sizeof(basic)});
  CHILD_CHECK(14, result == kOk && answer.status == kStatusAccessDenied);

  // A rule for any access: create, then rename inside the rule only.
  Opened created = CreateFileCall(dir + L"\\writable\\new.txt",
                                  GENERIC_WRITE | SYNCHRONIZE | DELETE, kFileCreate);
  CHILD_CHECK(15, created.answer.status == 0 && created.handle.is_valid());
  DWORD written = 0;
  CHILD_CHECK(16, ::WriteFile(created.handle.get(), "new", 3, &written, nullptr));
  // This target lacks the NT prefix and fails as a request. The one in the next check is well
  // formed but outside the rules, so it is answered with access denied.
  CHILD_CHECK(17, Rename(created.handle.get(), L"C:\\renamed.txt", &answer) == kIpcFailed);
  CHILD_CHECK(18, Rename(created.handle.get(), dir + L"\\secret\\moved.txt", &answer) == kOk &&
                      answer.status == kStatusAccessDenied);
  CHILD_CHECK(19, Rename(created.handle.get(), dir + L"\\writable\\renamed.txt", &answer) == kOk &&
                      answer.status == 0 && answer.extended_count == 2);
  // The broker moves only a file the child could delete where it is: through
  // a handle opened for DELETE, of a file the rules let it delete. The
  // handles for DELETE are opened here directly, as before lowering.
  auto open_for_delete = [&](const wchar_t* leaf) {
    return ScopedHandle(::CreateFileW((args.at(1) + leaf).c_str(), DELETE | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  };
  ScopedHandle outside = open_for_delete(L"\\secret\\data.txt");
  // This uses other.txt because FILE still holds data.txt, opened with FILE_SHARE_READ alone; a
  // second handle for DELETE would meet a sharing violation there.
  ScopedHandle read_only = open_for_delete(L"\\allowed\\other.txt");
  Opened kept =
      CreateFileCall(dir + L"\\writable\\kept.txt", GENERIC_WRITE | SYNCHRONIZE, kFileCreate);
  CHILD_CHECK(20, outside.is_valid() && read_only.is_valid() && kept.handle.is_valid());
  // The target is permitted for all four, so the source must be what gets them refused. FILE has
  // neither DELETE nor a rule that allows it, OUTSIDE and READ_ONLY have the right on the handle
  // but not from the rules, and KEPT is in the writable directory but was opened without DELETE.
  for (HANDLE refused : {file.handle.get(), outside.get(), read_only.get(), kept.handle.get()}) {
    CHILD_CHECK(21, Rename(refused, dir + L"\\writable\\stolen.txt", &answer) == kOk &&
                        answer.status == kStatusAccessDenied);
  }
  return 0;
}

struct Queried {
  SandboxResult result = kGenericError;
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
};

// The brokered query, or with DIRECT the same call made here; the buffer
// starts as 0xA5 bytes so that a refusal shows whether anything was written.
Queried QueryCall(const std::wstring& name, bool full, bool direct) {
  Queried queried;
  queried.bytes.assign(full ? kNetworkOpenInformationSize : kBasicInformationSize, 0xA5);
  if (direct) {
    // Both lengths are in bytes and leave out the terminator.
    UNICODE_STRING unicode = {static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                              static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                              const_cast<wchar_t*>(name.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicode, kObjCaseInsensitive, nullptr, nullptr);
    // This branch sends no request that could fail, so the result is set by hand and callers can
    // compare status and bytes alone.
    queried.result = kOk;
    queried.status =
        static_cast<uint32_t>(full ? ::NtQueryFullAttributesFile(&attributes, queried.bytes.data())
                                   : ::NtQueryAttributesFile(&attributes, queried.bytes.data()));
    return queried;
  }
  CallAnswer answer = Call(
      &queried.result, full ? IpcTag::kNtQueryFullAttributesFile : IpcTag::kNtQueryAttributesFile,
      std::wstring_view(name), kObjCaseInsensitive,
      InOutBuffer{queried.bytes.data(), static_cast<uint32_t>(queried.bytes.size())});
  queried.status = answer.status;
  return queried;
}

// ARGS: a directory whose allowed\ holds plain.txt, plain\, link.txt (a link
// to secret\data.txt) and linked\ (a link to secret\).
int ChildLinks(const std::vector<std::wstring>& args) {
  // Ends in a backslash, so the leaf names below are appended bare.
  const std::wstring allowed = L"\\??\\" + args.at(1) + L"\\allowed\\";
  Opened plain = OpenFileCall(allowed + L"plain.txt", FILE_GENERIC_READ);
  CHILD_CHECK(1, plain.answer.status == 0 && plain.handle.is_valid());
  CHILD_CHECK(2, Denied(OpenFileCall(allowed + L"link.txt", FILE_GENERIC_READ)));
  CHILD_CHECK(3, Denied(OpenFileCall(allowed + L"linked\\data.txt", FILE_GENERIC_READ)));
  // The name fits the rule, but the directory it passes through leads into secret. The test looks
  // for secret\new.txt afterwards, in case the file was made despite the refusal.
  CHILD_CHECK(4, Denied(CreateFileCall(allowed + L"linked\\new.txt", GENERIC_WRITE | SYNCHRONIZE,
                                       kFileCreate)));
  // A rename is judged by where it lands too.
  Opened moving =
      CreateFileCall(allowed + L"moving.txt", GENERIC_WRITE | SYNCHRONIZE | DELETE, kFileCreate);
  CHILD_CHECK(5, moving.answer.status == 0 && moving.handle.is_valid());
  CallAnswer answer;
  CHILD_CHECK(6, Rename(moving.handle.get(), allowed + L"linked\\moved.txt", &answer) == kOk &&
                     answer.status == kStatusAccessDenied);
  CHILD_CHECK(
      7, Rename(moving.handle.get(), allowed + L"moved.txt", &answer) == kOk && answer.status == 0);
  // Both queries describe a permitted object exactly as the direct call
  // does, and tell nothing of what a link leads to.
  for (const bool full : {false, true}) {
    // A file, a directory and a name that does not exist. For the last one the failure status must
    // agree too, and the brokered buffer must end up just as the direct call leaves it.
    for (const wchar_t* leaf : {L"plain.txt", L"plain", L"missing.txt"}) {
      const Queried brokered = QueryCall(allowed + leaf, full, false);
      const Queried direct = QueryCall(allowed + leaf, full, true);
      CHILD_CHECK(8, brokered.result == kOk && brokered.status == direct.status);
      CHILD_CHECK(9, brokered.bytes == direct.bytes);
    }
    for (const wchar_t* leaf : {L"link.txt", L"linked\\data.txt", L"linked"}) {
      const Queried brokered = QueryCall(allowed + leaf, full, false);
      CHILD_CHECK(10, brokered.result == kOk && brokered.status == kStatusAccessDenied);
      // All bytes must still be the 0xA5 fill. A refusal that had filled in the record first would
      // give away times, size or attributes of the link's target.
      CHILD_CHECK(11, brokered.bytes == std::vector<uint8_t>(brokered.bytes.size(), 0xA5));
    }
  }
  return 0;
}

// Hands its parameter back as the exit code, so ChildThreads can tell that both the start address
// and the parameter arrived.
DWORD WINAPI ReturnParameter(void* parameter) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

// ARGS: a thread id of the broker.
int ChildThreads(const std::vector<std::wstring>& args) {
  const uint32_t broker_thread = static_cast<uint32_t>(std::stoul(args.at(1)));
  SandboxResult result;
  // The id is that of a thread in the broker process, passed in by the test. The own thread is
  // opened next to show that the call does work within the child.
  CallAnswer answer =
      Call(&result, IpcTag::kNtOpenThread, uint32_t{THREAD_ALL_ACCESS}, broker_thread);
  CHILD_CHECK(1, result == kOk && answer.status == kStatusAccessDenied && answer.handle == 0);
  answer = Call(&result, IpcTag::kNtOpenThread, uint32_t{THREAD_QUERY_LIMITED_INFORMATION},
                static_cast<uint32_t>(::GetCurrentThreadId()));
  CHILD_CHECK(2, result == kOk && answer.status == 0 && answer.handle != 0);
  ScopedHandle own_thread(reinterpret_cast<HANDLE>(answer.handle));
  // Resolving the handle here proves both that it is valid in this process and that it is the
  // thread asked for.
  CHILD_CHECK(3, ::GetThreadId(own_thread.get()) == ::GetCurrentThreadId());

  answer = Call(&result, IpcTag::kNtOpenProcessTokenEx, uint32_t{TOKEN_QUERY}, uint32_t{0});
  CHILD_CHECK(4, result == kOk && answer.status == 0 && answer.handle != 0);
  ScopedHandle token(reinterpret_cast<HANDLE>(answer.handle));
  // Starts as the wrong type, so the check below cannot pass unless the query really wrote
  // TokenPrimary, the type of a process token.
  TOKEN_TYPE type = TokenImpersonation;
  DWORD size = 0;
  CHILD_CHECK(5, ::GetTokenInformation(token.get(), TokenType, &type, sizeof(type), &size) &&
                     type == TokenPrimary);

  // Held in const void* variables so that they travel as pointer parameters. This first call
  // differs from the later one in its null start address and parameter, and must be refused before
  // any thread exists.
  const void* no_start = nullptr;
  const void* no_value = nullptr;
  answer = Call(&result, IpcTag::kCreateThread, no_value, no_start, no_value, uint32_t{0});
  CHILD_CHECK(6, result == kIpcFailed);
  // An address in this process. The thread has to be created here and not in the broker for it to
  // return 77.
  const void* start = reinterpret_cast<const void*>(&ReturnParameter);
  const void* parameter = reinterpret_cast<const void*>(uintptr_t{77});
  answer = Call(&result, IpcTag::kCreateThread, no_value, start, parameter, uint32_t{0});
  CHILD_CHECK(7, result == kOk && answer.status == 0 && answer.handle != 0);
  ScopedHandle thread(reinterpret_cast<HANDLE>(answer.handle));
  DWORD exit_code = 0;
  CHILD_CHECK(8, ::WaitForSingleObject(thread.get(), kWait) == WAIT_OBJECT_0 &&
                     ::GetExitCodeThread(thread.get(), &exit_code) && exit_code == 77);
  return 0;
}

// ARGS: the names of the ready and go events.
int ChildOutlivesBroker(const std::vector<std::wstring>& args) {
  SandboxResult result;
  // A first answered call shows that the connection works, so the later failure can be put down to
  // the broker's end.
  Call(&result, IpcTag::kPing1, uint32_t{1});
  CHILD_CHECK(1, result == kOk);
  ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, args.at(1).c_str()));
  ScopedHandle go(::OpenEventW(SYNCHRONIZE, FALSE, args.at(2).c_str()));
  // READY tells the test that the first call is over and the broker may be frozen. Setting it
  // earlier could leave that first call unanswered.
  CHILD_CHECK(2, ready.is_valid() && go.is_valid() && ::SetEvent(ready.get()));
  // GO is set once the broker's threads are suspended, so the next request finds nobody to serve
  // it.
  CHILD_CHECK(3, ::WaitForSingleObject(go.get(), kWait) == WAIT_OBJECT_0);
  // The broker cannot answer any more and is killed about now.
  ULONGLONG start = ::GetTickCount64();
  Call(&result, IpcTag::kPing1, uint32_t{2});
  CHILD_CHECK(4, result == kChannelError);
  // The call has to notice the broker's death by itself; 5 seconds is far below the 20 the parent
  // waits for this child.
  CHILD_CHECK(5, ::GetTickCount64() - start < 5000);
  CHILD_CHECK(6, Client().broker_gone());
  // The channel of the broken call stays abandoned; the others stay free.
  ChannelHeader* const channels = reinterpret_cast<IpcHeader*>(SharedIpcArea())->channels();
  // The first ping gave channel 0 back, so the broken call took it again and channel 1 was not
  // touched. The steps are numbered out of order here; the number just names the check.
  CHILD_CHECK(9, channels[0].state == kChannelAbandoned && channels[1].state == kChannelFree);
  start = ::GetTickCount64();
  Call(&result, IpcTag::kPing1, uint32_t{3});
  CHILD_CHECK(7, result == kNoSpace || result == kChannelError);
  // The limit is ten times tighter than for the broken call: with the broker known to be gone, a
  // new call must give up at once and not wait again.
  CHILD_CHECK(8, ::GetTickCount64() - start < 500);
  return 0;
}

int RunChild(const std::wstring& scenario) {
  const std::vector<std::wstring> args = Split(scenario);
  if (args[0] == L"ping") return ChildPings();
  if (args[0] == L"files") return ChildFiles(args);
  if (args[0] == L"threads") return ChildThreads(args);
  if (args[0] == L"links") return ChildLinks(args);
  if (args[0] == L"outlive") return ChildOutlivesBroker(args);
  // Well above the highest step in use, 21, so an unknown scenario name is not mistaken for a
  // failed check.
  return 99;
}

// ---- The broker's side ----

// Launches this program as a sandboxed child running SCENARIO and resumes it.
Spawned SpawnChild(BrokerServicesImpl& broker, LaunchPolicy* policy, const std::wstring& scenario) {
  Spawned spawned;
  const std::wstring command_line = L"\"" + SelfPath() + L"\" " + kChildSwitch + scenario;
  // KeepSpawn gets a pointer to a local that the next line already reads. This relies on the
  // result being delivered before the call returns, so a delegate that answers later cannot be
  // used here.
  broker.SpawnTargetAsync(command_line.c_str(), policy, new KeepSpawn(&spawned));
  // The child comes back suspended and runs nothing until this call.
  if (spawned.result == kOk) ::ResumeThread(spawned.thread.get());
  return spawned;
}

// Returns 0xDEAD, printed as 57005 by a failed check, when the child does not end in time. Such a
// child is killed so that it does not outlast the test.
DWORD WaitForExit(HANDLE process) {
  DWORD exit_code = 0xDEAD;
  if (::WaitForSingleObject(process, kWait) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process, &exit_code);
  } else {
    ::TerminateProcess(process, 0xDEAD);
  }
  return exit_code;
}

class BrokeredCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(broker_.Init(new InlineDelegate()), kOk); }

  // Yields 0 just when the child was launched, ended in time and passed all its checks; a failed
  // launch gives 0xDEAD as well.
  DWORD RunScenario(LaunchPolicy* policy, const std::wstring& scenario) {
    Spawned child = SpawnChild(broker_, policy, scenario);
    EXPECT_EQ(child.result, kOk) << child.last_error;
    return child.result == kOk ? WaitForExit(child.process.get()) : 0xDEAD;
  }

  BrokerServicesImpl broker_;
};

TEST_F(BrokeredCallTest, PingsRoundTripAndMalformedRequestsAreRefused) {
  EXPECT_EQ(RunScenario(broker_.NewPolicy(), L"ping"), 0u);
}

TEST_F(BrokeredCallTest, FileCallsAreServedOnlyWithinTheRules) {
  testing_support::ScopedTempDir temp;
  const std::filesystem::path& dir = temp.path();
  for (const wchar_t* sub : {L"allowed", L"secret", L"writable"})
    std::filesystem::create_directory(dir / sub);
  ASSERT_TRUE(testing_support::WriteStringToFile(dir / L"allowed" / L"data.txt", "hello"));
  ASSERT_TRUE(testing_support::WriteStringToFile(dir / L"allowed" / L"other.txt", "other"));
  ASSERT_TRUE(testing_support::WriteStringToFile(dir / L"secret" / L"data.txt", "secret"));
  LaunchPolicy* policy = broker_.NewPolicy();
  // The directory secret gets no rule at all, which is what makes the child's calls on it fail.
  ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kReadOnly, (dir / L"allowed\\*").c_str()),
            kOk);
  ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kAnyAccess, (dir / L"writable\\*").c_str()),
            kOk);
  EXPECT_EQ(RunScenario(policy, L"files|" + dir.wstring()), 0u);

  // From here on the disk is checked from outside the child, since a refusal reported to the child
  // would not prove that nothing was moved or overwritten.
  EXPECT_EQ(testing_support::ReadFileToString(dir / L"writable" / L"renamed.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / L"secret" / L"moved.txt"));
  EXPECT_EQ(testing_support::ReadFileToString(dir / L"allowed" / L"data.txt"), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir / L"writable" / L"stolen.txt"));
  EXPECT_EQ(testing_support::ReadFileToString(dir / L"secret" / L"data.txt"), "secret");
  EXPECT_TRUE(std::filesystem::exists(dir / L"writable" / L"kept.txt"));
  EXPECT_EQ(testing_support::ReadFileToString(dir / L"allowed" / L"other.txt"), "other");
}

// Links are made from the Linux side (link_refusal_test.py), where Wine's
// reparse points are; the directory comes in ORVANE_SANDBOX_LINK_DIR.
TEST_F(BrokeredCallTest, LinksOutOfAnAllowedDirectoryAreRefused) {
  wchar_t dir[MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(L"ORVANE_SANDBOX_LINK_DIR", dir, MAX_PATH)) {
    GTEST_SKIP() << "run by link_refusal_test.py";
  }
  LaunchPolicy* policy = broker_.NewPolicy();
  // Any access is allowed here, so a refusal in ChildLinks must come from where a link leads and
  // not from a missing right.
  ASSERT_EQ(policy->Config()->AddFileRule(FileAccess::kAnyAccess,
                                          (std::wstring(dir) + L"\\allowed\\*").c_str()),
            kOk);
  EXPECT_EQ(RunScenario(policy, std::wstring(L"links|") + dir), 0u);
  const std::filesystem::path secret = std::filesystem::path(dir) / L"secret";
  EXPECT_FALSE(std::filesystem::exists(secret / L"new.txt"));
  EXPECT_FALSE(std::filesystem::exists(secret / L"moved.txt"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / L"allowed" / L"moved.txt"));
}

TEST_F(BrokeredCallTest, ThreadAndTokenCallsReachOnlyTheChild) {
  // This process is the broker, so its current thread is one the child must not get a handle to.
  EXPECT_EQ(RunScenario(broker_.NewPolicy(), L"threads|" + std::to_wstring(::GetCurrentThreadId())),
            0u);
}

// The broker's job would end the child with the broker; a handle of this
// test keeps the job, so the child outlives the broker process.
HANDLE FindJobOfChild(HANDLE broker, HANDLE child) {
  // Handle values are multiples of 4, so this tries 4 to 0x3FFC in the broker, 4095 values in all.
  // Unused values fail to duplicate, and handles to other kinds of object fail the job query.
  for (uintptr_t value = 4; value < 0x4000; value += 4) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(broker, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    BOOL in_job = FALSE;
    // The caller owns the returned copy and must keep it open while the child is to survive.
    // Copies that do not match are closed at the end of the round.
    if (::IsProcessInJob(child, copy, &in_job) && in_job) return copy;
    ScopedHandle close(copy);
  }
  return nullptr;
}

void SuspendAllThreads(DWORD process_id) {
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    // A thread snapshot covers the whole system whatever process id is given, so the owner has to
    // be compared here.
    if (entry.th32OwnerProcessID != process_id) continue;
    ScopedHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (thread.is_valid()) ::SuspendThread(thread.get());
  }
}

TEST(BrokerGoneTest, KilledBrokerFailsTheChildsCallsInBoundedTime) {
  // The process id keeps the event names of parallel runs apart.
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
  const std::wstring ready_name = L"orvane-brokered-ready-" + suffix;
  const std::wstring go_name = L"orvane-brokered-go-" + suffix;
  // Manual-reset events that start unset: once set they stay set, so it does not matter whether
  // the other side is already waiting.
  ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, go_name.c_str()));

  // The broker is another instance of this program; it reports its child's
  // process id on its standard output.
  HANDLE read_end = nullptr, write_end = nullptr;
  // Makes both pipe ends inheritable, which the broker needs for its standard output. The read end
  // is taken out again below.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ScopedHandle pipe(read_end), pipe_write(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring command =
      L"\"" + SelfPath() + L"\" " + kBrokerSwitch + L"outlive|" + ready_name + L"|" + go_name;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &info));
  ScopedHandle broker(info.hProcess), broker_thread(info.hThread);
  // The broker now holds the write end that counts. If it dies without writing, the read below
  // fails, whereas a copy left open here would make it block for good.
  pipe_write.Close();
  char line[32] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(pipe.get(), line, sizeof(line) - 1, &read, nullptr));
  // The extra byte left out of the read keeps the line terminated. Parsing stops at the newline,
  // so 1234 and a newline give 1234; text without a number gives 0, which the next check rejects.
  const DWORD child_id = std::strtoul(line, nullptr, 10);
  ASSERT_NE(child_id, 0u) << line;
  // Opened while the child is certainly alive, so the exit code can still be read after both
  // processes have ended.
  ScopedHandle child(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, child_id));
  ASSERT_TRUE(child.is_valid());
  ASSERT_EQ(::WaitForSingleObject(ready.get(), kWait), WAIT_OBJECT_0);

  // Must be done while the broker lives, because the handle is copied out of its handle table.
  ScopedHandle job(FindJobOfChild(broker.get(), child.get()));
  ASSERT_TRUE(job.is_valid());
  // The order matters. Suspended first, the broker cannot answer the ping that GO releases, so the
  // child's call is cut off by the kill and does not complete normally.
  SuspendAllThreads(info.dwProcessId);
  ASSERT_TRUE(::SetEvent(go.get()));
  ASSERT_TRUE(::TerminateProcess(broker.get(), 9));
  EXPECT_EQ(WaitForExit(child.get()), 0u);
}

// The broker of BrokerGoneTest: launches the child, reports its id and
// waits to be killed.
int RunBroker(const std::wstring& scenario) {
  // The return values 2 to 4 tell the ways this process can end by itself. In the test it is
  // normally killed during the wait at the end.
  BrokerServicesImpl broker;
  if (broker.Init(new InlineDelegate()) != kOk) return 2;
  LaunchPolicy* policy = broker.NewPolicy();
  Spawned child = SpawnChild(broker, policy, scenario);
  if (child.result != kOk) return 3;
  // The id goes out once the child is resumed; the test finds the child by it and waits for its
  // READY event separately.
  const std::string line = std::to_string(child.process_id) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
  ::WaitForSingleObject(child.process.get(), kWait);
  return 4;
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv) {
  // The roles are looked up before gtest starts, so a child or broker instance runs its part and
  // no tests, and its return value becomes the exit code the parent reads.
  const std::wstring command_line = ::GetCommandLineW();
  for (const wchar_t* role : {sandbox::kChildSwitch, sandbox::kBrokerSwitch}) {
    const size_t at = command_line.find(role);
    if (at == std::wstring::npos) continue;
    const std::wstring argument = command_line.substr(at + std::wcslen(role));
    // Comparing pointers is enough, since ROLE is one of the two arrays named in the loop.
    return role == sandbox::kChildSwitch ? sandbox::RunChild(argument)
                                         : sandbox::RunBroker(argument);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
