/*
 * Exercises the shared-memory IPC between broker and child from three sides: both ends in one
 * process, a peer process as the child, and a peer process as the broker. In each, SendRequest
 * puts a call in a channel and signals its ping event, and the server runs the dispatcher, whose
 * answer comes back through the same channel. Tests of concurrency use a blocking call that stays
 * in its handler until the dispatcher's gate event is set. The gate therefore has to be set before
 * a server with a blocked handler is destroyed. Channel states are read straight from the mapped
 * area to check what the calls leave behind.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker/alive_mutex.h"
#include "sandbox/win/src/broker/scoped_mapped_view.h"
#include "sandbox/win/src/broker/sharedmem_ipc_server.h"
#include "sandbox/win/src/broker/wait_pool.h"
#include "sandbox/win/src/target/crosscall_client.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"
#include "sandbox/win/src/test/ipc_test_dispatcher.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using Clock = std::chrono::steady_clock;

ScopedHandle CreateSection(bool inheritable = false) {
  // The third member is bInheritHandle, so the flag alone decides whether a child process can
  // receive this handle.
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, inheritable};
  return ScopedHandle(::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                           kIpcAreaSize, nullptr));
}

ScopedMappedView MapArea(HANDLE section) {
  return ScopedMappedView(
      ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kIpcAreaSize));
}

uint32_t StateOfChannel(void* area, size_t index) {
  // The state word changes under other threads, and in some tests another process, so it is loaded
  // atomically through the mapped memory.
  return std::atomic_ref<uint32_t>(static_cast<IpcHeader*>(area)->channels()[index].state).load();
}

// Waits for a condition that another thread makes true; false after 10 s.
template <typename Condition>
bool WaitUntil(Condition condition) {
  // The steady clock keeps the limit right if the system time is changed while waiting.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so one that already holds returns at once,
  // without a sleep.
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    ::Sleep(1);
  }
  return true;
}

// Broker and child in one process: the server hands its events to this
// process, and the client reads the area through a second view.
class InProcessIpcTest : public testing::Test {
 protected:
  void SetUp() override {
    section_ = CreateSection();
    ASSERT_TRUE(section_.is_valid());
    ScopedMappedView server_view = MapArea(section_.Get());
    client_view_ = MapArea(section_.Get());
    ASSERT_TRUE(server_view.is_valid() && client_view_.is_valid());
    // Passing this process as the client makes the duplicated event handles land here, so tests
    // can use the values in the channel headers directly.
    server_ = std::make_unique<SharedMemIpcServer>(::GetCurrentProcess(), ::GetCurrentProcessId(),
                                                   &pool_, &dispatcher_);
    // Init works on the view while the fixture still owns it; ownership moves to the server only
    // once Init has succeeded.
    ASSERT_TRUE(server_->Init(server_view.get(), kIpcAreaSize, kIpcChannelSize));
    server_->AdoptView(std::move(server_view));
    client_ = std::make_unique<SharedMemIpcClient>(client_view_.get());
  }
  // The gate is opened first because destroying the server waits for running callbacks, and a
  // handler still held at the gate would never finish.
  void TearDown() override {
    ::SetEvent(dispatcher_.gate.Get());
    server_.reset();  // waits for callbacks still running
  }
  uint8_t* ChannelBuffer(size_t index) {
    // Buffers follow one another after the headers of all seven channels: with the first at 296,
    // channel 1 starts at 296 + 1024 = 1320.
    return static_cast<uint8_t*>(client_view_.get()) + IpcFirstBufferOffset(7) +
           index * kIpcChannelSize;
  }

  // The server keeps pointers to the pool and the dispatcher, so both are declared before it and
  // are destroyed after it.
  WaitPool pool_;
  IpcTestDispatcher dispatcher_;
  ScopedHandle section_;
  std::unique_ptr<SharedMemIpcServer> server_;
  ScopedMappedView client_view_;
  std::unique_ptr<SharedMemIpcClient> client_;
};

TEST_F(InProcessIpcTest, InitLaysOutSevenChannels) {
  auto* header = static_cast<IpcHeader*>(client_view_.get());
  EXPECT_EQ(7u, header->channel_count);
  EXPECT_EQ(7u, client_->channel_count());
  EXPECT_NE(0u, header->alive_mutex);
  for (size_t i = 0; i < 7; ++i) {
    const ChannelHeader& channel = header->channels()[i];
    // The first buffer follows the headers of all seven channels, at 296, and the last starts at
    // 296 + 6 * 1024 = 6440.
    EXPECT_EQ(296 + 1024 * i, channel.buffer_offset);
    EXPECT_EQ(kChannelFree, channel.state);
    // The handed-over events allow waiting and signalling, nothing more.
    for (uint64_t value : {channel.ping_event, channel.pong_event}) {
      // The area stores handles as 64-bit integers, so they pass through uintptr_t on the way back
      // to a HANDLE.
      HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
      // WAIT_TIMEOUT shows two things: the handle may be waited on, since the call would otherwise
      // return WAIT_FAILED, and the event starts unsignalled.
      EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(event, 0));
    }
  }
}

// The offsets 56 for one channel and 296 for seven fit 16 bytes plus 40 per channel. So 1080 bytes
// hold exactly one 1024-byte channel, and 1079 hold none. With 512-byte channels, 14 need 576 +
// 7168 = 7744 bytes, while 15 would need 616 + 7680 = 8296 and no longer fit in 8192.
TEST(SharedMemIpcServerTest, InitRefusesUnfitSizes) {
  struct Case {
    size_t area, channel;
    bool ok;
    size_t channels;
  } cases[] = {
      {8192, 1024, true, 7},  {8192, 1000, false, 0}, {8192, 16384, false, 0},
      {1079, 1024, false, 0}, {1080, 1024, true, 1},  {8192, 0, false, 0},
      {8192, 512, true, 14},
  };
  // Plain memory is enough for Init. The vector keeps ownership, so no view is adopted here, and
  // it is larger than the area of every case.
  std::vector<uint8_t> area(16384);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area << "/" << c.channel);
    WaitPool pool;
    IpcTestDispatcher dispatcher;
    // Declared after the pool and dispatcher it points to, so it is destroyed before them in each
    // round.
    SharedMemIpcServer server(::GetCurrentProcess(), ::GetCurrentProcessId(), &pool, &dispatcher);
    EXPECT_EQ(c.ok, server.Init(area.data(), c.area, c.channel));
    EXPECT_EQ(c.channels, server.channel_count());
  }
}

// The mutex must stay owned however short-lived the thread that first asks
// for it: an abandoned mutex tells every child that the broker has died.
TEST(AliveMutexTest, OutlivesTheThreadThatCreatedIt) {
  HANDLE mutex = nullptr;
  // The join makes sure the creating thread has ended before the mutex is examined.
  std::thread([&] { mutex = GetBrokerAliveMutex(); }).join();
  ASSERT_NE(nullptr, mutex);
  EXPECT_EQ(mutex, GetBrokerAliveMutex());
  // A timeout means that some other living thread owns the mutex. An abandoned mutex would give
  // WAIT_ABANDONED, and a free one WAIT_OBJECT_0.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(mutex, 0));
}

TEST_F(InProcessIpcTest, EveryParameterTypeRoundTrips) {
  CallAnswer answer;
  // The handler answers with two values, the second being twice the argument: 5 gives 10.
  ASSERT_EQ(kOk, SendRequest(client_.get(), IpcTag::kPing1, &answer, uint32_t{5}));
  EXPECT_EQ(2u, answer.extended_count);
  EXPECT_EQ(10u, answer.extended[1]);
  uint32_t value = 14;
  // Here the result comes back through the caller's own variable, tripled: 14 becomes 42.
  ASSERT_EQ(kOk, SendRequest(client_.get(), IpcTag::kPing2, &answer, InOutBuffer{&value, 4}));
  EXPECT_EQ(42u, value);
  char bytes[] = "xy";
  const void* address = reinterpret_cast<const void*>(0x7FFE0000ull);
  // The echo handler reports on each parameter in the extended slot of the same index and reverses
  // the buffer. Only the two letters are passed, so the terminator stays in place for the string
  // comparison.
  ASSERT_EQ(kOk, SendRequest(client_.get(), kTestEchoCall, &answer, std::wstring_view(),
                             uint32_t{0}, address, InOutBuffer{bytes, 2}));
  EXPECT_EQ(0u, answer.extended[0]);  // the empty string
  EXPECT_EQ(0x7FFE0000u, answer.extended[3]);
  EXPECT_STREQ("yx", bytes);
  // Broker and client are the same process here, so the id in the status is this process's own.
  EXPECT_EQ(::GetCurrentProcessId(), answer.status);
  // A failing handler's in/out buffer is left alone.
  uint64_t wide = 2;
  // The same call that accepted 4 bytes above is given 8, which makes the handler fail.
  EXPECT_EQ(kIpcFailed, SendRequest(client_.get(), IpcTag::kPing2, &answer, InOutBuffer{&wide, 8}));
  EXPECT_EQ(2u, wide);
  // Every channel is free again.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(kChannelFree, StateOfChannel(client_view_.get(), i));
}

// A ping is only a signal, so the server has to decide from the channel state whether there is
// work. The test pings channel 0 by hand while its request is being handled and again after the
// answer has been collected. All three extra pings must be counted as ignored, with the handler
// run once.
TEST_F(InProcessIpcTest, RepeatedPingsServeARequestOnce) {
  auto* header = static_cast<IpcHeader*>(client_view_.get());
  HANDLE ping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(header->channels()[0].ping_event));
  // Starts as an error, so that kOk can only come from the finished call.
  std::atomic<SandboxResult> result{kGenericError};
  CallAnswer answer = {};
  std::thread caller(
      [&] { result = SendRequest(client_.get(), kTestBlockingCall, &answer, uint32_t{41}); });
  // Waits until the handler is running, so the pings below fall in the middle of the call.
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(dispatcher_.entered.Get(), 10000));
  // While the request is being handled the channel reads answered.
  EXPECT_EQ(kChannelAnswered, StateOfChannel(client_view_.get(), 0));
  ::SetEvent(ping);
  // Each ping must be seen before the next is sent: setting an event that is already signalled
  // adds nothing, so two quick pings could count as one.
  ASSERT_TRUE(WaitUntil([&] { return server_->ignored_pings() >= 1; }));
  ::SetEvent(ping);
  ASSERT_TRUE(WaitUntil([&] { return server_->ignored_pings() >= 2; }));
  ::SetEvent(dispatcher_.gate.Get());
  // SendRequest has returned once the thread is joined, so the channel is already free when the
  // last ping arrives.
  caller.join();
  EXPECT_EQ(kOk, result.load());
  EXPECT_EQ(42u, answer.extended[0]);
  // And once the child has freed the channel, a late ping finds nothing.
  ::SetEvent(ping);
  ASSERT_TRUE(WaitUntil([&] { return server_->ignored_pings() >= 3; }));
  EXPECT_EQ(1, dispatcher_.calls.load());
  EXPECT_EQ(kChannelFree, StateOfChannel(client_view_.get(), 0));
}

TEST_F(InProcessIpcTest, ChangesToTheChannelDuringACallHaveNoEffect) {
  uint8_t* channel = ChannelBuffer(0);
  // The hook runs inside the echo handler, after the server has taken the request but before the
  // answer is written.
  dispatcher_.during_echo = [channel] {
    // What a hostile child could do while the broker works.
    const uint64_t count = 10;
    // Claims ten parameters where the call was sent with four.
    std::memcpy(channel + kRequestCountOffset, &count, sizeof(count));
    // Overwrites the remaining 860 bytes of the channel with the letter A, so a handler or server
    // that read the channel again would return As.
    std::memset(channel + 164, 0x41, 1024 - 164);
  };
  char bytes[] = "abc";
  CallAnswer answer;
  // The answers must match what was sent: length 5, first letter h, the number 3, and the three
  // letters reversed.
  ASSERT_EQ(kOk,
            SendRequest(client_.get(), kTestEchoCall, &answer, std::wstring_view(L"hello"),
                        uint32_t{3}, static_cast<const void*>(nullptr), InOutBuffer{bytes, 3}));
  EXPECT_EQ(5u, answer.extended[0]);
  EXPECT_EQ(static_cast<uint64_t>(L'h'), answer.extended[1]);
  EXPECT_EQ(3u, answer.extended[2]);
  // The in/out copy comes from the broker's private copy.
  EXPECT_STREQ("cba", bytes);
}

TEST_F(InProcessIpcTest, AnEighthCallerWaitsForAFreeChannel) {
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (uint32_t i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes while the threads run; each
    // caller expects its own index plus one back.
    callers.emplace_back([&, i] {
      CallAnswer answer;
      if (SendRequest(client_.get(), kTestBlockingCall, &answer, i) == kOk &&
          answer.extended[0] == i + 1) {
        ++succeeded;
      }
    });
  }
  // Seven handlers inside the call at once means that every channel is taken, so the eighth caller
  // cannot have reached the dispatcher yet.
  ASSERT_TRUE(WaitUntil([&] { return dispatcher_.in_blocking_call.load() == 7; }));
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(kChannelAnswered, StateOfChannel(client_view_.get(), i));
  EXPECT_EQ(7, dispatcher_.calls.load());
  ::SetEvent(dispatcher_.gate.Get());
  // One setting of the gate has to release the seven waiting handlers as well as the eighth, which
  // enters only after a channel is free.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(8, succeeded.load());
  // The eighth call ran in a reused channel, so the peak stays at seven although eight calls
  // succeeded.
  EXPECT_EQ(7, dispatcher_.most_in_blocking_call.load());
}

// A process started suspended with the test's inheritable handles.
struct Started {
  ScopedHandle process;
  ScopedHandle thread;
  DWORD pid = 0;
};

Started StartPeer(const std::wstring& arguments, DWORD flags, HANDLE stdout_handle = nullptr) {
  // The path is quoted because the directory may contain spaces. The string is a local, non-const
  // one because CreateProcessW may write to its command-line buffer.
  std::wstring command =
      L"\"" + (testing_support::BinDir() / L"ipc_test_peer.exe").wstring() + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (stdout_handle) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = stdout_handle;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info = {};
  Started started;
  // Passing TRUE hands on every inheritable handle of this process, which is how the section or
  // the pipe reaches the peer. On failure the returned handles are empty, and callers test for
  // that.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &info)) {
    return started;
  }
  started.process.Set(info.hProcess);
  started.thread.Set(info.hThread);
  started.pid = info.dwProcessId;
  return started;
}

// A peer that hangs for 30 seconds is ended and reported as 99, so the test fails on its exit code
// instead of blocking the run.
DWORD WaitForExit(HANDLE process) {
  if (::WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 99);
    return 99;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

// This process is the broker; the peer is the child, which gets the events
// and the alive mutex only through the handles Init duplicates into it.
class ChildProcessIpcTest : public testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. A failed ASSERT inside the callback leaves
  // only the callback, and the wait for the child still follows.
  void RunChild(const std::wstring& scenario, const std::function<void(void*)>& while_running) {
    ScopedHandle section = CreateSection(/*inheritable=*/true);
    ScopedMappedView view = MapArea(section.Get());
    ASSERT_TRUE(view.is_valid());
    // Taken before the view is moved into the server; the pointer stays good because moving the
    // view does not unmap it.
    void* area = view.get();
    // An inherited handle has the same value in the child, so it can be passed as a number on the
    // command line. The child starts suspended so that Init can fill the area and duplicate the
    // handles before any of its code runs.
    Started child = StartPeer(
        L"client " + std::to_wstring(reinterpret_cast<uintptr_t>(section.Get())) + L" " + scenario,
        CREATE_SUSPENDED);
    ASSERT_TRUE(child.process.is_valid());
    SharedMemIpcServer server(child.process.Get(), child.pid, &pool_, &dispatcher_);
    ASSERT_TRUE(server.Init(area, kIpcAreaSize, kIpcChannelSize));
    server.AdoptView(std::move(view));
    // The child's values are not handles of ours.
    auto* header = static_cast<IpcHeader*>(area);
    // The last channel is checked, so a nonzero value suggests the loop over the channels reached
    // the end.
    EXPECT_NE(0u, header->channels()[6].pong_event);
    ::ResumeThread(child.thread.Get());
    while_running(area);
    EXPECT_EQ(0u, WaitForExit(child.process.Get()));
    ::SetEvent(dispatcher_.gate.Get());
  }

  WaitPool pool_;
  IpcTestDispatcher dispatcher_;
};

TEST_F(ChildProcessIpcTest, ChildCallsRoundTripAndMalformedOnesAreRefused) {
  RunChild(L"pings", [](void*) {});
  // 3 well-formed calls, the raw control request; none of the refused ones.
  EXPECT_EQ(4, dispatcher_.calls.load());
}

TEST_F(ChildProcessIpcTest, EightChildThreadsShareSevenChannels) {
  RunChild(L"crowd", [this](void* area) {
    // All seven channels are filled by the child's threads while the gate is closed; opening it
    // below lets the eighth in.
    ASSERT_TRUE(WaitUntil([&] { return dispatcher_.in_blocking_call.load() == 7; }));
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(kChannelAnswered, StateOfChannel(area, i));
    EXPECT_EQ(7, dispatcher_.calls.load());
    ::SetEvent(dispatcher_.gate.Get());
  });
  // Checked after RunChild has waited for the child to exit, when all eight calls have been made.
  EXPECT_EQ(8, dispatcher_.calls.load());
  EXPECT_EQ(7, dispatcher_.most_in_blocking_call.load());
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe; the next call
// then starts on the next line. If the pipe closes, whatever was read so far is returned, possibly
// nothing.
std::string ReadLine(HANDLE pipe) {
  std::string line;
  char c;
  DWORD read = 0;
  while (::ReadFile(pipe, &c, 1, &read, nullptr) && read == 1 && c != '\n') line += c;
  return line;
}

// This process is the child of a broker that dies in the middle of a call.
TEST(BrokerGoneTest, CallsFailWithChannelErrorInBoundedTime) {
  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ScopedHandle pipe(read_end), pipe_write(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // The peer gets this process's id and answers on its standard output with the value of a section
  // handle that is valid here.
  Started broker = StartPeer(L"broker " + std::to_wstring(::GetCurrentProcessId()), 0, write_end);
  ASSERT_TRUE(broker.process.is_valid());
  // With this copy closed, the broker holds the write end, so its death ends a pending read
  // instead of leaving it waiting.
  pipe_write.Close();

  const std::string value = ReadLine(pipe.Get());
  ASSERT_FALSE(value.empty());
  // The handle belongs to this process from here on and is closed with the test.
  ScopedHandle section(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value))));
  ScopedMappedView view = MapArea(section.Get());
  ASSERT_TRUE(view.is_valid());
  SharedMemIpcClient client(view.get());
  CallAnswer answer;
  // Shows that the connection works before the broker is killed, so the later errors can be put
  // down to its death.
  ASSERT_EQ(kOk, SendRequest(&client, IpcTag::kPing1, &answer, uint32_t{5}));
  EXPECT_EQ(10u, answer.extended[1]);

  // Two calls in flight: the thread that finds the broker gone must not
  // leave the other one waiting on a mutex its own process now holds.
  std::atomic<SandboxResult> results[2] = {kOk, kOk};
  std::atomic<int64_t> ended_ms[2] = {0, 0};
  std::atomic<int64_t> killed_at{0};
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      CallAnswer blocked;
      results[i] = SendRequest(&client, kTestBlockingCall, &blocked, static_cast<uint32_t>(i));
      ended_ms[i] = now_ms() - killed_at.load();
    });
  }
  // One line per blocked handler: after two, both calls are known to be inside the broker.
  ASSERT_EQ("entered", ReadLine(pipe.Get()));
  ASSERT_EQ("entered", ReadLine(pipe.Get()));
  // Stored before the kill, so that a caller that returns at once still measures from a valid
  // start.
  killed_at = now_ms();
  ASSERT_TRUE(::TerminateProcess(broker.process.Get(), 1));
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(kChannelError, results[i].load()) << i;
    EXPECT_LT(ended_ms[i].load(), 3000) << i;  // one 1-second answer wait, and slack
    // The two blocked calls took channels 0 and 1, and both must be left marked as abandoned, not
    // free.
    EXPECT_EQ(kChannelAbandoned, StateOfChannel(view.get(), i)) << i;
  }
  EXPECT_TRUE(client.broker_gone());

  // Later calls fail at once, also on the channels that are still free.
  const auto start = Clock::now();
  EXPECT_EQ(kChannelError, SendRequest(&client, IpcTag::kPing1, &answer, uint32_t{5}));
  EXPECT_EQ(kChannelError, SendRequest(&client, IpcTag::kPing1, &answer, uint32_t{6}));
  // The limit for both calls together is half of one answer wait, so a call that waited for an
  // answer even once would exceed it.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace sandbox
