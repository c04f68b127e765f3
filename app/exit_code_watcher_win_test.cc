/*
 * Runs the exit-code watcher against a real process and reads back what it recorded. The fixture
 * starts a suspended process as the browser, each watcher gets its own handle to it, and the test
 * then ends the process or stops the watcher. Samples are read only after the watcher's destructor
 * has joined its thread, so no test needs to poll. The statistics recorder is shared by the whole
 * process and is therefore reset around each test.
 */
#include "app/exit_code_watcher_win.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/win/module_path.h"
#include "base/win/scoped_local_alloc.h"

namespace app {
namespace {

// Returns "?" when the thread cannot be opened or its name cannot be read. The function is looked
// up at run time, so the test program still loads on a system whose kernel32.dll lacks it.
std::wstring ThreadDescription(DWORD thread_id) {
  base::win::ScopedHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id));
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description =
      reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  base::win::ScopedLocalAlloc<wchar_t*> description;
  // Wine answers with a success code other than S_OK.
  if (!thread.is_valid() || get_description == nullptr ||
      FAILED(get_description(thread.Get(), description.Receive()))) {
    return L"?";
  }
  std::wstring text = description.Get();
  return text;
}

class ExitCodeWatcherTest : public testing::Test {
 protected:
  void SetUp() override { base::StatisticsRecorder::ResetForTesting(); }
  void TearDown() override {
    // A test that stopped at a failed assertion would otherwise leave its suspended process behind
    // for good.
    if (browser_.is_valid()) ::TerminateProcess(browser_.Get(), 1);
    base::StatisticsRecorder::ResetForTesting();
  }

  // A stand-in browser that never runs: it ends when the test ends it, with
  // the exit code of the test's choosing.
  void StartBrowser() {
    std::wstring command_line =
        L"\"" + base::win::GetModulePath(nullptr) + L"\" --gtest_list_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED, nullptr, nullptr, &startup, &info));
    // Closing the thread handle does not resume the thread; the process stays suspended.
    base::win::ScopedHandle thread(info.hThread);
    browser_.Set(info.hProcess);
  }
  // The handle as the crash-handler road makes it.
  base::win::ScopedHandle DuplicateBrowser() {
    return base::win::DuplicateOwnHandle(browser_.Get());
  }
  void EndBrowser(DWORD exit_code) {
    ASSERT_TRUE(::TerminateProcess(browser_.Get(), exit_code));
    // TerminateProcess returns before the process is gone, so the wait makes sure that the exit
    // code is final.
    ASSERT_EQ(::WaitForSingleObject(browser_.Get(), 10000), WAIT_OBJECT_0);
  }
  static std::map<int32_t, int32_t> RecordedExits() {
    base::HistogramBase* histogram =
        base::StatisticsRecorder::FindHistogram(kBrowserExitCodesHistogramName);
    // A histogram that was never created counts as no samples, which lets the STILL_ACTIVE case
    // compare with an empty map.
    return histogram ? histogram->SnapshotSamples() : std::map<int32_t, int32_t>();
  }

  base::win::ScopedHandle browser_;
};

TEST_F(ExitCodeWatcherTest, RecordsOneSamplePerBrowserExit) {
  // Exit codes are recorded as signed 32-bit values: 0xC0000005 is 3221225477, and 3221225477 -
  // 4294967296 = -1073741819.
  struct Case {
    DWORD exit_code;
    std::map<int32_t, int32_t> recorded;
  } cases[] = {
      {0, {{0, 1}}},
      {0xC0000005, {{-1073741819, 1}}},
      {1, {{1, 1}}},
      {STILL_ACTIVE, {}},  // cannot be told from a running browser
  };
  for (const Case& c : cases) {
    base::StatisticsRecorder::ResetForTesting();
    StartBrowser();
    {
      ExitCodeWatcher watcher;
      ASSERT_TRUE(watcher.Initialize(DuplicateBrowser()));
      ASSERT_TRUE(watcher.StartWatching());
      EXPECT_EQ(ThreadDescription(watcher.background_thread().GetThreadId()),
                L"ExitCodeWatcherThread");
      // The browser must end inside this scope: without StopWatching, the watcher's destructor
      // waits until it does.
      EndBrowser(c.exit_code);
      // Destruction joins the watcher thread after it has recorded.
    }
    EXPECT_EQ(RecordedExits(), c.recorded) << c.exit_code;
    if (base::HistogramBase* histogram =
            base::StatisticsRecorder::FindHistogram(kBrowserExitCodesHistogramName)) {
      EXPECT_EQ(histogram->GetHistogramType(), base::SPARSE_HISTOGRAM);
      EXPECT_EQ(histogram->flags(), base::kUmaStabilityHistogramFlag);
    }
    browser_.Close();
  }
}

TEST_F(ExitCodeWatcherTest, StopWatchingEndsTheWaitWithoutRecording) {
  StartBrowser();
  {
    ExitCodeWatcher watcher;
    ASSERT_TRUE(watcher.Initialize(DuplicateBrowser()));
    ASSERT_TRUE(watcher.StartWatching());
    // The stop event is manual-reset and stays set, so it does not matter whether the thread has
    // already begun to wait.
    watcher.StopWatching();
  }
  // The watcher is gone while the browser still runs.
  EXPECT_EQ(::WaitForSingleObject(browser_.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EndBrowser(0);
  EXPECT_TRUE(RecordedExits().empty());
  // An empty sample map could also come from a histogram without samples; this checks that none
  // was created.
  EXPECT_EQ(base::StatisticsRecorder::FindHistogram(kBrowserExitCodesHistogramName), nullptr);
}

TEST_F(ExitCodeWatcherTest, InitializeTakesOnlyLiveProcessHandlesWithQueryAccess) {
  StartBrowser();
  const DWORD pid = ::GetProcessId(browser_.Get());
  // Nothing owns these raw handles until the loop wraps each one in turn.
  struct Case {
    const char* what;
    HANDLE handle;
    bool accepted;
  } cases[] = {
      {"empty", nullptr, false},
      {"not a process", ::CreateEventW(nullptr, TRUE, FALSE, nullptr), false},
      {"no query access", ::OpenProcess(SYNCHRONIZE, FALSE, pid), false},
      {"browser", DuplicateBrowser().Take(), true},
  };
  for (const Case& c : cases) {
    base::win::ScopedHandle handle(c.handle);
    ExitCodeWatcher watcher;
    EXPECT_EQ(watcher.Initialize(std::move(handle)), c.accepted) << c.what;
    // Initialize takes its argument by value, so the caller's object is emptied even when the
    // handle is refused.
    EXPECT_FALSE(handle.is_valid()) << c.what;
    EXPECT_EQ(watcher.process().is_valid(), c.accepted) << c.what;
    if (c.handle != nullptr) {
      // A refused handle is closed, an accepted one kept open.
      DWORD flags = 0;
      // For a refused handle the value is only a number by now, and GetHandleInformation fails on
      // it.
      EXPECT_EQ(::GetHandleInformation(c.handle, &flags) != FALSE, c.accepted) << c.what;
    }
    // Initialize starts no thread, so the watcher can be destroyed here although the browser has
    // not ended.
    EXPECT_FALSE(watcher.background_thread().IsRunning()) << c.what;
  }
}

}  // namespace
}  // namespace app
