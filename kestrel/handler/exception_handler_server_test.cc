/*
 * Tests the pipe server from outside, over real named pipes, with raw request bytes sent by this
 * process and with a helper executable that registers, crashes, asks for a dump or exits on
 * command. A serving test picks a unique pipe name, starts Run on a second thread and waits for
 * the delegate's started event before it sends anything. It then judges the server by its replies,
 * its client count, the delegate calls recorded and the text of a shared log file. The delegate is
 * declared before the RunningServer, whose destructor joins the Run thread while the delegate
 * still exists.
 */
#include "kestrel/handler/exception_handler_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/scoped_attribute_list.h"
#include "base/win/scoped_handle.h"
#include "kestrel/util/registration_protocol_win.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

using base::win::ScopedHandle;

// Short, so that tests with silent clients finish quickly. The idle test looks for "300 ms" in the
// log, so the two must change together.
constexpr DWORD kTestTimeoutMs = 300;
// Differs from 0, 1 and 9, the codes with which clients end elsewhere in these tests, so seeing it
// proves that the delegate's result became the exit code.
constexpr unsigned int kCrashExitCode = 0xE0000ABC;

// The process id keeps parallel test runs apart and the random number keeps tests within one
// process apart; a name already in use would make serving fail.
std::wstring UniquePipeName() {
  return L"\\\\.\\pipe\\kestrel_server_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
         std::to_wstring(CryptoRandomUint64());
}

// Every refusal is logged; the tests read the log to tell refusals apart.
const std::wstring& LogPath() {
  // The lambda runs on the first call only, so logging is redirected and the old file deleted once
  // per process, and later tests append to the same file. The string is never freed, so the
  // reference stays valid until the process ends.
  static const std::wstring* path = [] {
    wchar_t directory[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH, directory);
    auto* result = new std::wstring(std::wstring(directory) + L"kestrel_server_test_" +
                                    std::to_wstring(::GetCurrentProcessId()) + L".log");
    logging::LoggingSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = *result;
    settings.delete_old_log_file = true;
    logging::InitLogging(settings);
    return result;
  }();
  return *path;
}

// Reads the whole file again on each call, so it includes what the server has logged since the
// last one.
std::string LogText() { return testing_support::ReadFileToString(LogPath()); }

// Request bytes laid out by offset, independently of the server's structs.
std::vector<uint8_t> Message(uint32_t type, size_t size = 36) {
  // The rest of the message stays zero. The type goes in lowest byte first, so type 7 starts 07 00
  // 00 00; 36 bytes is the one length the server accepts.
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<uint8_t>(type >> (8 * i));
  return bytes;
}
// Writes the low `width` bytes of the value, lowest first: Put(bytes, 4, 1, 4) makes bytes 4 to 7
// read 01 00 00 00. The caller must see to it that offset + width fits in the vector.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
// Type 0 with the version at offset 4, the process id at 8 and two record addresses at 12 and 20,
// the second 16 bytes above the first. The last eight bytes stay zero.
std::vector<uint8_t> Registration(int32_t version, uint32_t pid, uint64_t crash_record) {
  std::vector<uint8_t> bytes = Message(0);
  Put(bytes, 4, static_cast<uint32_t>(version), 4);
  Put(bytes, 8, pid, 4);
  Put(bytes, 12, crash_record, 8);
  Put(bytes, 20, crash_record + 16, 8);
  return bytes;
}

// One raw transaction; the reply, or nothing when the server hung up.
std::optional<std::vector<uint8_t>> Transact(const std::wstring& pipe_name,
                                             const std::vector<uint8_t>& request) {
  HANDLE raw = INVALID_HANDLE_VALUE;
  // Only a busy pipe is worth another try. Another client can take the instance that the wait
  // announced before this one opens it, hence the loop; any other error means that there is no
  // server to talk to.
  for (int attempt = 0; attempt < 50 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    raw = ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        0, nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(pipe_name.c_str(), 5000);
    else if (raw == INVALID_HANDLE_VALUE)
      return std::nullopt;
  }
  ScopedHandle pipe(raw);
  if (!pipe.is_valid()) return std::nullopt;
  // A client's end opens in byte mode, and TransactNamedPipe fails unless the handle reads whole
  // messages.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) return std::nullopt;
  std::vector<uint8_t> reply(64);
  DWORD read = 0;
  std::vector<uint8_t> out = request;
  if (out.empty()) out.push_back(0);  // a zero-length write sends no message
  // When the server disconnects without replying, this call fails, and the tests take the empty
  // result as a refusal.
  if (!::TransactNamedPipe(pipe.Get(), out.data(), static_cast<DWORD>(request.size()), reply.data(),
                           static_cast<DWORD>(reply.size()), &read, nullptr)) {
    return std::nullopt;
  }
  reply.resize(read);
  return reply;
}

// A ping is type 2 with everything else zero, and its reply is exactly twelve zero bytes; a reply
// of another length or content counts as failure.
bool PingSucceeds(const std::wstring& pipe_name) {
  const auto reply = Transact(pipe_name, Message(2));
  return reply && *reply == std::vector<uint8_t>(12, 0);
}

// What one delegate call saw. The record is copied out of the client during the call, because the
// client may be gone by the time the test looks at it.
struct DumpCall {
  DWORD pid;
  bool process_open_at_end;
  WinVMAddress address;
  WinVMAddress critical_section;
  DWORD thread;
  ExceptionInformation record;
  bool concurrent;
};

// Records dump calls that arrive on several pool threads at once. lock_ guards the counters and
// the list, and a call is added to the list only as it finishes, so calls() doesn't show a dump
// still in progress.
class TestDelegate final : public ExceptionHandlerServer::Delegate {
 public:
  explicit TestDelegate(int concurrent_calls_expected = 1)
      : started_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        concurrent_calls_expected_(concurrent_calls_expected) {}

  void ExceptionHandlerServerStarted() override { ::SetEvent(started_.Get()); }

  unsigned int ExceptionHandlerServerException(HANDLE process, WinVMAddress address,
                                               WinVMAddress critical_section) override {
    // Zeroed first, so a record that can't be read from the client shows up as zeros and fails the
    // comparisons in the tests.
    DumpCall call = {};
    call.pid = ::GetProcessId(process);
    call.address = address;
    call.critical_section = critical_section;
    call.thread = ::GetCurrentThreadId();
    SIZE_T read = 0;
    ::ReadProcessMemory(process, reinterpret_cast<void*>(address), &call.record,
                        sizeof(call.record), &read);
    std::unique_lock<std::mutex> hold(lock_);
    // Never counted down, so this is the number of calls that have entered so far. With two
    // expected, the first caller waits at 1, the second raises it to 2, and both see the condition
    // met and record `concurrent` as true. A caller left alone for five seconds records false.
    ++in_flight_;
    changed_.notify_all();
    // Waits (boundedly) for the other expected callers to be inside too.
    call.concurrent = changed_.wait_for(hold, std::chrono::seconds(5), [&] {
      return in_flight_ >= concurrent_calls_expected_ || released_;
    });
    // Lets later calls through without waiting, even when the expected number was never reached.
    released_ = true;
    changed_.notify_all();
    if (gate_.is_valid()) {
      ::SetEvent(entered_.Get());
      // Waiting with the lock held would block calls() and every other dump. The ten-second limit
      // keeps a failed test from holding up the server for good.
      hold.unlock();
      ::WaitForSingleObject(gate_.Get(), 10000);
      hold.lock();
    }
    // A handle closed during the wait would no longer give the client's id, so a match shows that
    // the server kept it open until now.
    call.process_open_at_end = ::GetProcessId(process) == call.pid;
    calls_.push_back(call);
    return kCrashExitCode;
  }

  // Dumps then wait for the gate, after saying so.
  void UseGate() {
    // Call this before the server starts, since the events are put in place without the lock. Both
    // are manual-reset: once the gate is open, it stays open for later dumps.
    gate_.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    entered_.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  HANDLE gate() const { return gate_.Get(); }
  HANDLE entered() const { return entered_.Get(); }

  HANDLE started() const { return started_.Get(); }
  std::vector<DumpCall> calls() {
    // Returns a copy taken under the lock, so the caller can walk through it while pool threads
    // add more calls.
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  ScopedHandle started_;
  ScopedHandle gate_;
  ScopedHandle entered_;
  const int concurrent_calls_expected_;
  std::mutex lock_;
  std::condition_variable changed_;
  int in_flight_ = 0;
  bool released_ = false;
  std::vector<DumpCall> calls_;
};

// A server whose Run goes on a thread of its own.
class RunningServer {
 public:
  RunningServer(bool persistent, ExceptionHandlerServer::Delegate* delegate)
      : server_(persistent),
        delegate_(delegate),
        returned_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Sends logging to the file before the server has anything to log.
    LogPath();
    server_.set_connection_timeout_ms(kTestTimeoutMs);
  }
  ~RunningServer() {
    // Joining is a must: destroying a joinable std::thread ends the process, and Run still uses
    // server_. Stop is skipped when Run has already returned, as it does by itself for a server
    // that is not persistent.
    if (thread_.joinable()) {
      if (!HasReturned(0)) server_.Stop();
      thread_.join();
    }
  }
  ExceptionHandlerServer& server() { return server_; }
  void Start(HANDLE started) {
    // Call once per object, after the pipe name or the initial client is set. Run's result is
    // dropped; returned_ tells that it ended, whatever the reason.
    thread_ = std::thread([this] {
      run_thread_ = ::GetCurrentThreadId();
      server_.Run(delegate_);
      ::SetEvent(returned_.Get());
    });
    // The delegate's event says that the pipe instances exist, so a client can connect from here
    // on. When serving can't start, this fails after ten seconds. A failed ASSERT leaves only this
    // method, not the calling test.
    ASSERT_EQ(::WaitForSingleObject(started, 10000), WAIT_OBJECT_0);
  }
  bool HasReturned(DWORD timeout_ms) {
    return ::WaitForSingleObject(returned_.Get(), timeout_ms) == WAIT_OBJECT_0;
  }
  DWORD run_thread() const { return run_thread_; }

 private:
  ExceptionHandlerServer server_;
  ExceptionHandlerServer::Delegate* delegate_;
  ScopedHandle returned_;
  // Written by the Run thread and read by the test thread.
  std::atomic<DWORD> run_thread_{0};
  std::thread thread_;
};

// kestrel_pipe_client.exe with its standard input and output on pipes.
class ClientProcess {
 public:
  // On failure this leaves process_ empty, so tests check valid() first. With "-" as the pipe name
  // the client prints "waiting" and doesn't register; `extra` can carry a process id for it to
  // claim.
  explicit ClientProcess(const std::wstring& pipe_name, const std::wstring& extra = L"") {
    // All four pipe ends start out inheritable. The parent's two lose the flag below, and the
    // handle list then limits the child to its own two, whatever other inheritable handles this
    // process holds at the time.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE child_in = nullptr, parent_in = nullptr, parent_out = nullptr, child_out = nullptr;
    if (!::CreatePipe(&child_in, &parent_out, &inheritable, 0) ||
        !::CreatePipe(&parent_in, &child_out, &inheritable, 0)) {
      return;
    }
    // Closes this process's copies of the child's ends when the constructor returns. If the write
    // end stayed open here, ReadLine would block after the client's death instead of seeing the
    // pipe break.
    ScopedHandle child_in_owned(child_in), child_out_owned(child_out);
    to_child_.Set(parent_out);
    from_child_.Set(parent_in);
    ::SetHandleInformation(parent_out, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(parent_in, HANDLE_FLAG_INHERIT, 0);

    base::win::AttributeListFailure failure;
    const base::win::ScopedAttributeList list = base::win::CreateAttributeList(1, &failure);
    if (!list.is_valid()) return;
    // The attribute list keeps a pointer to this array, not a copy, so the array must still exist
    // when CreateProcessW reads the list.
    HANDLE inherited[] = {child_in, child_out};
    ::UpdateProcThreadAttribute(list.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof(inherited), nullptr, nullptr);
    STARTUPINFOEXW startup = {};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT, is what
    // makes the system look at lpAttributeList.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in;
    startup.StartupInfo.hStdOutput = child_out;
    startup.StartupInfo.hStdError = child_out;
    startup.lpAttributeList = list.Get();
    // The quotes keep a directory with spaces in one argument. The string must be writable,
    // because CreateProcessW may change the buffer it is given.
    std::wstring command = L"\"" +
                           (testing_support::BinDir() / L"kestrel_pipe_client.exe").wstring() +
                           L"\" " + pipe_name + L" " + extra;
    PROCESS_INFORMATION info = {};
    const BOOL created = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                          &startup.StartupInfo, &info);
    if (!created) return;
    process_.Set(info.hProcess);
    ScopedHandle thread(info.hThread);
    pid_ = info.dwProcessId;
  }
  ~ClientProcess() {
    // Ends a client that is still running, such as one left in "waiting" or one whose test failed
    // early, so that none outlives its test.
    if (process_.is_valid() && ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT)
      ::TerminateProcess(process_.Get(), 1);
  }

  bool valid() const { return process_.is_valid(); }
  HANDLE process() const { return process_.Get(); }
  DWORD pid() const { return pid_; }

  std::string ReadLine() {
    std::string line;
    char c;
    DWORD read = 0;
    // Reads one byte at a time so that nothing after the newline is taken from the next line. When
    // the client's output closes, it returns what has arrived, possibly nothing; until then it
    // blocks without a time limit.
    while (::ReadFile(from_child_.Get(), &c, 1, &read, nullptr) && read == 1 && c != '\n') {
      line.push_back(c);
    }
    return line;
  }
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    DWORD written = 0;
    ::WriteFile(to_child_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  std::optional<DWORD> WaitForExit(DWORD timeout_ms = 10000) {
    // A timeout gives an empty result, which compares unequal to any exit code, so EXPECT_EQ fails
    // instead of mistaking a running client for one that ended.
    if (::WaitForSingleObject(process_.Get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.Get(), &code);
    return code;
  }

 private:
  ScopedHandle process_;
  ScopedHandle to_child_;
  ScopedHandle from_child_;
  DWORD pid_ = 0;
};

// What the client prints after registering: its three event handle values, its own check that they
// are events, and the addresses of its two records. The handle values mean something only in the
// client's process.
struct Registered {
  unsigned crash = 0, non_crash = 0, completed = 0;
  int events_ok = 0;
  unsigned long long crash_record = 0, non_crash_record = 0;
};

std::optional<Registered> ParseRegistered(const std::string& line) {
  Registered result;
  // All six fields must be there, so a "refused" line gives nothing. All are hexadecimal but the
  // fourth: "registered 1c 20 24 1 7f00 7f10" gives crash 0x1c, events_ok 1 and crash_record
  // 0x7f00.
  if (std::sscanf(line.c_str(), "registered %x %x %x %d %llx %llx", &result.crash,
                  &result.non_crash, &result.completed, &result.events_ok, &result.crash_record,
                  &result.non_crash_record) != 6) {
    return std::nullopt;
  }
  return result;
}

// Waits (boundedly) for the Run thread to drop ended clients.
bool WaitForClientCount(ExceptionHandlerServer& server, size_t count) {
  // Up to 500 sleeps of 10 ms, about five seconds. A client is dropped some time after its process
  // ends, so a single look right after the exit could still count it.
  for (int i = 0; i < 500; ++i) {
    if (server.ClientCountForTesting() == count) return true;
    ::Sleep(10);
  }
  return false;
}

// The crash capture calls the delegate through its table by slot.
TEST(ExceptionHandlerServerDelegateTest, SlotsAreInTheSharedOrder) {
  TestDelegate delegate;
  ExceptionHandlerServer::Delegate* base = &delegate;
  // Relies on the platform's object layout: the table pointer comes first in the object, and the
  // slots follow the order of declaration. Another virtual function placed ahead of these two
  // would shift them and break callers that go by number.
  void** table = *reinterpret_cast<void***>(base);
  reinterpret_cast<void (*)(ExceptionHandlerServer::Delegate*)>(table[0])(base);
  EXPECT_EQ(::WaitForSingleObject(delegate.started(), 0), WAIT_OBJECT_0);
  using ExceptionSlot =
      unsigned int (*)(ExceptionHandlerServer::Delegate*, HANDLE, WinVMAddress, WinVMAddress);
  // The process passed is this one, so the delegate reads this very record back; getting 77 as the
  // thread id shows that the handle and both addresses arrived in the right order.
  alignas(16) ExceptionInformation record = {0x1234, 77, 0};
  EXPECT_EQ(reinterpret_cast<ExceptionSlot>(table[1])(base, ::GetCurrentProcess(),
                                                      reinterpret_cast<uintptr_t>(&record), 0x40),
            kCrashExitCode);
  ASSERT_EQ(delegate.calls().size(), 1u);
  EXPECT_EQ(delegate.calls()[0].record.thread_id, 77u);
  EXPECT_EQ(delegate.calls()[0].critical_section, 0x40u);
}

TEST(ExceptionHandlerServerTest, PingAndRegistrationThenPersistentServerKeepsServing) {
  TestDelegate delegate;
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());

  const auto reply = Transact(name, Message(2));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::vector<uint8_t>(12, 0));

  ClientProcess client(name);
  ASSERT_TRUE(client.valid());
  const std::string line = client.ReadLine();
  const auto registered = ParseRegistered(line);
  ASSERT_TRUE(registered) << line;
  EXPECT_NE(registered->crash, 0u);
  EXPECT_NE(registered->non_crash, 0u);
  EXPECT_NE(registered->completed, 0u);
  EXPECT_EQ(registered->events_ok, 1) << "the three handles are events in the client";
  // Checked without waiting: the client must be in the set by the time it has its reply and prints
  // its line.
  EXPECT_EQ(running.server().ClientCountForTesting(), 1u);

  client.Send("exit");
  EXPECT_EQ(client.WaitForExit(), 0u);
  EXPECT_TRUE(WaitForClientCount(running.server(), 0));
  // The last client has gone, yet a persistent server must keep running and answer the next ping.
  EXPECT_FALSE(running.HasReturned(0));
  EXPECT_TRUE(PingSucceeds(name));

  running.server().Stop();
  EXPECT_TRUE(running.HasReturned(5000));
}

// What the system refuses is returned to the caller, not fatal.
TEST(ExceptionHandlerServerTest, ServingThatCannotStartIsAFailureNotACrash) {
  // No RunningServer is made here to set up logging, and the last check reads the log.
  LogPath();
  TestDelegate delegate;
  {
    // Someone else holds the name: the first instance cannot be ours.
    const std::wstring name = UniquePipeName();
    // A limit of one instance, already taken, means that the server can't create its own.
    const ScopedHandle squatter(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                                   PIPE_TYPE_MESSAGE, 1, 512, 512, 0, nullptr));
    ASSERT_TRUE(squatter.is_valid());
    ExceptionHandlerServer server(true);
    server.SetPipeName(name);
    EXPECT_FALSE(server.Run(&delegate));
    // A delegate told of a start would take the server as reachable, so the event must stay unset
    // when Run fails.
    EXPECT_NE(::WaitForSingleObject(delegate.started(), 0), WAIT_OBJECT_0);
  }
  {
    // An inherited "pipe" that is no pipe has no name to serve under.
    const InitialClientData data(nullptr, nullptr, nullptr,
                                 ::CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr, 0, 0, 0);
    ExceptionHandlerServer server(false);
    EXPECT_FALSE(server.InitializeWithInheritedDataForInitialClient(data, &delegate));
    EXPECT_EQ(server.ClientCountForTesting(), 0u);
  }
  // The log must name the call that failed to read the pipe's name, which shows that the refusal
  // came from there.
  EXPECT_NE(LogText().find("GetFileInformationByHandleEx"), std::string::npos);
}

TEST(ExceptionHandlerServerTest, RefusedRequestsGetNoReplyAndTheServerGoesOn) {
  TestDelegate delegate;
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());

  // A real process whose id a liar claims.
  ClientProcess victim(L"-");
  ASSERT_TRUE(victim.valid());
  ASSERT_EQ(victim.ReadLine(), "waiting");

  alignas(16) static ExceptionInformation record;
  // A real address in this process, so that the version and process id cases aren't refused for an
  // implausible record instead.
  const uint64_t record_address = reinterpret_cast<uintptr_t>(&record);
  const DWORD self = ::GetCurrentProcessId();
  // A shutdown request is type 1 with its token at offset 4.
  std::vector<uint8_t> bad_token = Message(1);
  Put(bad_token, 4, 0x1122334455667788, 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    std::string logged;
  };
  // Each request has one thing wrong, and the expected log text shows which check turned it down.
  // The lengths 20 and 40 fall on either side of the required 36.
  const Case kCases[] = {
      {"wrong version", Registration(2, self, record_address),
       "unexpected version. got: 2 expecting: 1"},
      {"forged pid", Registration(1, victim.pid(), record_address),
       "forged client pid, real pid: " + std::to_string(self) +
           ", got: " + std::to_string(victim.pid())},
      {"truncated", Message(2, 20), "ReadExactly: expected 36, observed 20"},
      {"oversized", Message(2, 40), "ReadExactly: expected 36, observed more"},
      {"unknown type", Message(7), "unhandled message type: 7"},
      {"no crash record", Registration(1, self, 0), "implausible crash_exception_information"},
      {"wrong shutdown token", bad_token,
       "forged shutdown request, got: " + std::to_string(0x1122334455667788)},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    EXPECT_FALSE(Transact(name, test.request));
    EXPECT_NE(LogText().find(test.logged), std::string::npos) << test.logged;
    // A ping after each refusal shows that the pipe serves new clients again.
    EXPECT_TRUE(PingSucceeds(name));
  }
  EXPECT_EQ(running.server().ClientCountForTesting(), 0u);

  // A separate process lying about its id is refused the same way.
  ClientProcess liar(name, std::to_wstring(victim.pid()));
  ASSERT_TRUE(liar.valid());
  // rfind with position 0 matches only at the start of the line.
  EXPECT_EQ(liar.ReadLine().rfind("refused", 0), 0u);
  EXPECT_NE(LogText().find("forged client pid, real pid: " + std::to_string(liar.pid()) +
                           ", got: " + std::to_string(victim.pid())),
            std::string::npos);
  EXPECT_EQ(running.server().ClientCountForTesting(), 0u);
  EXPECT_EQ(::WaitForSingleObject(victim.process(), 0), WAIT_TIMEOUT) << "victim untouched";
  EXPECT_TRUE(delegate.calls().empty());
}

TEST(ExceptionHandlerServerTest, IdleConnectionsTimeOut) {
  TestDelegate delegate;
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());
  // Both instances held by clients that say nothing.
  ScopedHandle idle[2];
  // These connections take up both of the server's pipe instances, so the ping below finds the
  // pipe busy and gets through only once the server has given up on one of them.
  for (ScopedHandle& connection : idle) {
    connection.Set(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(connection.is_valid());
  }
  EXPECT_TRUE(PingSucceeds(name));
  EXPECT_NE(LogText().find("ReadFile: no request within 300 ms"), std::string::npos);
}

TEST(ExceptionHandlerServerTest, RandomRequestsNeverStopTheServer) {
  TestDelegate delegate;
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());

  std::mt19937_64 random(testing_support::TestSeed(::GetTickCount64()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int sent = 0;
  // Ends after 300 requests or three seconds, whichever comes first; the check on `sent` below
  // makes sure that a slow run still tried more than 20.
  for (; sent < 300 && std::chrono::steady_clock::now() < deadline; ++sent) {
    // About a third of the requests get a random length from 0 to 63, the others the exact 36, so
    // both the length check and the checks behind it are reached.
    std::vector<uint8_t> request(random() % 3 == 0 ? random() % 64 : 36);
    for (uint8_t& byte : request) byte = static_cast<uint8_t>(random());
    // Lean towards requests that get past the first checks.
    if (request.size() >= 12 && random() % 2) {
      Put(request, 0, random() % 4, 4);
      if (random() % 2) Put(request, 4, 1, 4);
      if (request.size() >= 36 && random() % 2) {
        Put(request, 12, kLowestClientAddress + random() % (1ull << 40), 8);
        Put(request, 20, random() % 2 ? 0 : kLowestClientAddress + random() % (1ull << 40), 8);
        Put(request, 28, random() % 2 ? 0 : kLowestClientAddress + random() % (1ull << 40), 8);
      }
      // The sender's true id, which lets a registration get past the forged id check.
      if (random() % 4 == 0) Put(request, 8, ::GetCurrentProcessId(), 4);
    }
    // The reply doesn't matter here; what counts is that the server still answers and stops on
    // request afterwards.
    Transact(name, request);
  }
  EXPECT_GT(sent, 20);
  EXPECT_TRUE(PingSucceeds(name));
  EXPECT_FALSE(running.HasReturned(0));
  running.server().Stop();
  EXPECT_TRUE(running.HasReturned(5000));
}

// A client built elsewhere may hand over a pipe instance opened for
// synchronous I/O; its reads are bounded all the same.
class NonPersistentServerTest : public testing::TestWithParam<bool> {};

HANDLE CreateFirstInstance(const std::wstring& name, bool synchronous) {
  // The synchronous variant below leaves out FILE_FLAG_OVERLAPPED. It allows two instances, so
  // that the server can add its own beside the one handed over.
  if (!synchronous) return CreateNamedPipeInstance(name, true);
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 512, 512, 0,
                            &inheritable);
}

INSTANTIATE_TEST_SUITE_P(FirstInstance, NonPersistentServerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Synchronous" : "Overlapped";
                         });

TEST_P(NonPersistentServerTest, StopsWhenItsOnlyClientExits) {
  TestDelegate delegate;
  const std::wstring name = UniquePipeName();
  ClientProcess client(L"-");
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(client.ReadLine(), "waiting");

  // What a client would hand over: its pipe instance, its process and three
  // events (all created here; their values are what the handler inherits).
  alignas(16) static ExceptionInformation records[2];
  // The server comes to own these handles, so it gets a duplicate of the process handle and the
  // ClientProcess keeps its own. No dump is requested, so the record addresses are never read.
  const InitialClientData data(
      ::CreateEventW(nullptr, FALSE, FALSE, nullptr),
      ::CreateEventW(nullptr, FALSE, FALSE, nullptr),
      ::CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateFirstInstance(name, GetParam()),
      base::win::DuplicateOwnHandle(client.process()).Take(),
      reinterpret_cast<uintptr_t>(&records[0]), reinterpret_cast<uintptr_t>(&records[1]), 0);
  ASSERT_NE(data.first_pipe_instance(), INVALID_HANDLE_VALUE);

  RunningServer running(false, &delegate);
  // Takes the place of SetPipeName and must come before Start: it gives the server both its pipe
  // name and its only client.
  running.server().InitializeWithInheritedDataForInitialClient(data, &delegate);
  // The name is read back from the pipe handle, and its letter case may differ from the one used
  // to create it.
  EXPECT_TRUE(base::EqualsCaseInsensitiveASCII(running.server().pipe_name(), name))
      << base::WideToUTF8(running.server().pipe_name());
  running.Start(delegate.started());
  EXPECT_TRUE(PingSucceeds(name));

  // Idle connections on both instances must not keep it alive.
  ScopedHandle idle[2];
  for (ScopedHandle& connection : idle) {
    connection.Set(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  }
  // Both instances time out their silent clients and serve again.
  EXPECT_TRUE(PingSucceeds(name));
  EXPECT_TRUE(PingSucceeds(name));
  // Set closes the timed-out connections and opens new ones, so that both instances are held by
  // silent clients again when the last registered client exits.
  for (ScopedHandle& connection : idle) {
    connection.Set(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  }
  EXPECT_FALSE(running.HasReturned(0));
  client.Send("exit");
  ASSERT_EQ(client.WaitForExit(), 0u);
  // Nothing calls Stop here; the client's exit alone must end Run.
  EXPECT_TRUE(running.HasReturned(3000)) << "Run did not return after its last client ended";
}

TEST(ExceptionHandlerServerTest, CrashesOfTwoClientsReachTheDelegateOnceEachTogether) {
  // Each dump waits inside the delegate until the other has entered too, so a server that ran them
  // one after the other would record `concurrent` as false for the first.
  TestDelegate delegate(2);
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());

  ClientProcess first(name), second(name);
  ASSERT_TRUE(first.valid() && second.valid());
  // Reading both lines first makes sure that both clients are registered before either crashes.
  const auto first_registered = ParseRegistered(first.ReadLine());
  const auto second_registered = ParseRegistered(second.ReadLine());
  ASSERT_TRUE(first_registered && second_registered);
  first.Send("crash");
  second.Send("crash");
  EXPECT_EQ(first.WaitForExit(), kCrashExitCode);
  EXPECT_EQ(second.WaitForExit(), kCrashExitCode);

  std::map<DWORD, DumpCall> by_pid;
  for (const DumpCall& call : delegate.calls()) {
    // emplace refuses a key it already has, so a second dump of the same client fails here.
    EXPECT_TRUE(by_pid.emplace(call.pid, call).second) << "second dump of " << call.pid;
  }
  ASSERT_EQ(by_pid.size(), 2u);
  for (const auto& [client, registered] :
       {std::pair{&first, *first_registered}, std::pair{&second, *second_registered}}) {
    const DumpCall& call = by_pid.at(client->pid());
    EXPECT_EQ(call.address, registered.crash_record);
    // The value comes from the client's own memory, which shows that the address passed on leads
    // to the record in the right process.
    EXPECT_EQ(call.record.exception_pointers, 0x5eedu);
    EXPECT_NE(call.record.thread_id, 0u);
    EXPECT_NE(call.thread, ::GetCurrentThreadId());
    // Dumps must run on pool threads; one on the Run thread would hold up everything that thread
    // does.
    EXPECT_NE(call.thread, running.run_thread());
    EXPECT_TRUE(call.concurrent) << "both dumps were in progress at once";
  }
  EXPECT_TRUE(WaitForClientCount(running.server(), 0));
}

TEST(ExceptionHandlerServerTest, NonCrashDumpSignalsCompletionAndLeavesTheClient) {
  TestDelegate delegate;
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());

  ClientProcess client(name);
  const auto registered = ParseRegistered(client.ReadLine());
  ASSERT_TRUE(registered);
  client.Send("noncrash");
  EXPECT_EQ(client.ReadLine(), "completed");
  // No wait is needed: the delegate adds its call before it returns, and the client prints
  // "completed" only after the dump.
  ASSERT_EQ(delegate.calls().size(), 1u);
  EXPECT_EQ(delegate.calls()[0].address, registered->non_crash_record);
  EXPECT_EQ(delegate.calls()[0].pid, client.pid());
  client.Send("exit");
  // Exit code 0 rather than kCrashExitCode: the delegate's result is ignored for a client that
  // hasn't crashed.
  EXPECT_EQ(client.WaitForExit(), 0u);
}

// The process-end notice of a client that dies during its dump waits for the
// dump, so the record (and the process handle) outlive the delegate's call.
TEST(ExceptionHandlerServerTest, ClientEndingDuringItsDumpIsRemovedAfterTheDump) {
  TestDelegate delegate;
  delegate.UseGate();
  const std::wstring name = UniquePipeName();
  RunningServer running(true, &delegate);
  running.server().SetPipeName(name);
  running.Start(delegate.started());

  ClientProcess client(name);
  ASSERT_TRUE(ParseRegistered(client.ReadLine()));
  client.Send("noncrash");
  // The client must die while its dump is in progress, so the test waits until the delegate is
  // held at the gate.
  ASSERT_EQ(::WaitForSingleObject(delegate.entered(), 10000), WAIT_OBJECT_0);
  ::TerminateProcess(client.process(), 9);
  EXPECT_EQ(client.WaitForExit(), 9u);
  // The process has ended, but the dump still uses its record, so the client must not be dropped
  // yet.
  EXPECT_EQ(running.server().ClientCountForTesting(), 1u);
  ::SetEvent(delegate.gate());
  EXPECT_TRUE(WaitForClientCount(running.server(), 0));
  ASSERT_EQ(delegate.calls().size(), 1u);
  EXPECT_TRUE(delegate.calls()[0].process_open_at_end);
}

}  // namespace
}  // namespace kestrel
