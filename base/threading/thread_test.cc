#include "base/threading/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"

namespace base {
namespace {

std::wstring ThreadDescription(HANDLE thread) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description =
      reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  win::ScopedLocalAlloc<wchar_t*> description;
  // Wine answers with a success code other than S_OK.
  if (get_description == nullptr || FAILED(get_description(thread, description.Receive()))) {
    return L"?";
  }
  std::wstring text = description.Get();
  return text;
}

TEST(ThreadTest, RunsPostedTasksInOrderOnItsNamedThreadAndStopsAfterThem) {
  Thread thread("TestWorker");
  EXPECT_FALSE(thread.task_runner()->PostTask(FROM_HERE, [] {}));
  ASSERT_TRUE(thread.StartWithOptions({Thread::MessagePumpType::kIO, 0}));
  win::ScopedHandle started(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win::ScopedHandle gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<int> order;
  DWORD ran_on = 0;
  bool on_sequence = false;
  // The first task holds the loop so the others queue up behind it.
  ASSERT_TRUE(thread.task_runner()->PostTask(FROM_HERE, [&] {
    ::SetEvent(started.Get());
    ::WaitForSingleObject(gate.Get(), INFINITE);
    ran_on = ::GetCurrentThreadId();
    on_sequence = thread.task_runner()->RunsTasksInCurrentSequence();
  }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(thread.task_runner()->PostTask(FROM_HERE, [&order, i] { order.push_back(i); }));
  }
  const DWORD id = thread.GetThreadId();
  win::ScopedHandle handle(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
  ASSERT_TRUE(handle.is_valid());
  ASSERT_EQ(::WaitForSingleObject(started.Get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ThreadDescription(handle.Get()), L"TestWorker");
  ::SetEvent(gate.Get());
  thread.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ran_on, id);
  EXPECT_TRUE(on_sequence);
  EXPECT_FALSE(thread.task_runner()->RunsTasksInCurrentSequence());
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.task_runner()->PostTask(FROM_HERE, [] {}));
}

TEST(ThreadTest, StopWithoutStartAndRestartAfterStop) {
  Thread thread("Restartable");
  thread.Stop();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(thread.Start());
    bool ran = false;
    ASSERT_TRUE(thread.task_runner()->PostTask(FROM_HERE, [&] { ran = true; }));
    thread.Stop();
    EXPECT_TRUE(ran) << round;
  }
}

}  // namespace
}  // namespace base
