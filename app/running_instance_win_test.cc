/*
 * Tests the notification from its parts up to a real send. The text layout, the start-up switch
 * and the owner comparison are checked on fixed values; then FakeBrowserWindow plays the running
 * browser on a second thread, so that finding the window, sending and replying go through the
 * system. Failing sends are simulated by replacement functions that set the last error and return
 * 0.
 */
#include "app/running_instance_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/win/scoped_handle.h"

namespace app {
namespace {

TEST(RunningInstanceTest, NotificationTextLayout) {
  const std::wstring text = BuildNotificationText(L"C:\\x", L"p");
  // The length is given because the literal holds NULs: 6 for the marker, 4 for the directory, 1
  // NUL, 1 for the command line and 1 NUL make 13.
  const std::wstring expected(L"START\0C:\\x\0p\0", 13);
  EXPECT_EQ(text, expected);
  // What goes on the wire: the text and its terminator, 14 characters.
  EXPECT_EQ((text.size() + 1) * sizeof(wchar_t), 28u);
}

TEST(RunningInstanceTest, StartupSourceSwitchGoesBeforeTheArguments) {
  const auto command_line = base::CommandLine::FromString(L"b.exe https://example.org/");
  STARTUPINFOW startup = {};
  // A writable array, since lpTitle is a pointer to non-const characters.
  wchar_t shortcut[] = L"C:\\Links\\Orvane.lnk";
  startup.lpTitle = shortcut;
  // With both flags set, the shortcut must win and no source-app-id may appear.
  startup.dwFlags = STARTF_TITLEISLINKNAME | STARTF_TITLEISAPPID;
  EXPECT_EQ(AddStartupSourceSwitch(command_line, startup).GetCommandLineString(),
            L"b.exe --source-shortcut=\"C:\\Links\\Orvane.lnk\" https://example.org/");
  startup.dwFlags = STARTF_TITLEISAPPID;
  EXPECT_EQ(AddStartupSourceSwitch(command_line, startup).GetCommandLineString(),
            L"b.exe --source-app-id https://example.org/");
  startup.dwFlags = 0;
  EXPECT_EQ(AddStartupSourceSwitch(command_line, startup).GetCommandLineString(),
            L"b.exe https://example.org/");
}

TEST(RunningInstanceTest, OnlyOurUserAtNoLowerIntegrityIsTrusted) {
  const ProcessOwner ours{{1, 2, 3}, 0x2000};
  struct Case {
    ProcessOwner theirs;
    bool trusted;
  } cases[] = {
      {{{1, 2, 3}, 0x2000}, true},  {{{1, 2, 3}, 0x3000}, true}, {{{1, 2, 3}, 0x1000}, false},
      {{{1, 2, 4}, 0x2000}, false}, {{{}, 0x2000}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTrustedOwner(ours, c.theirs), c.trusted);
  // Two empty owners are equal byte for byte and must still be refused.
  EXPECT_FALSE(IsTrustedOwner(ProcessOwner{}, ProcessOwner{}));
  const auto self = GetProcessOwner(::GetCurrentProcess());
  ASSERT_TRUE(self);
  EXPECT_TRUE(IsTrustedOwner(*self, *self));
}

// A running browser's message window, served by its own thread. REPLY is what
// it answers. (A hung window is tested across processes: within one, the
// stale message would point into the sender's returned frame.)
class FakeBrowserWindow {
 public:
  // Returns only after Serve has created the window and attached this object to it, so a test can
  // search for the window at once.
  FakeBrowserWindow(std::wstring title, LRESULT reply) : title_(std::move(title)), reply_(reply) {
    thread_ = std::thread([this] { Serve(); });
    ::WaitForSingleObject(ready_.Get(), INFINITE);
  }
  ~FakeBrowserWindow() {
    // A window can be destroyed only by the thread that made it, so the close is posted to that
    // thread, whose loop then ends and lets the join return.
    if (window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  // Written on the window's thread; read it after a send has returned, when WindowProc is done
  // with the message.
  std::wstring received() const { return received_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null until Serve stores the pointer, so messages sent during creation fall through to the
    // default procedure.
    auto* self = reinterpret_cast<FakeBrowserWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // Copied at once, as the sender's data is valid only while the message is handled. The byte
      // count includes the terminator, so 28 bytes give 14 characters, the last one NUL.
      self->received_.assign(static_cast<const wchar_t*>(data->lpData),
                             data->cbData / sizeof(wchar_t));
      return self->reply_;
    }
    if (message == WM_CLOSE) {
      ::DestroyWindow(window);
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  // Creates the window and runs its loop on the same thread, because messages sent from another
  // thread are handled only while the owning thread fetches messages.
  void Serve() {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kMessageWindowClass;
    ::RegisterClassW(&window_class);  // Already registered by an earlier test: fine.
    // The class, the title and the HWND_MESSAGE parent are the three things
    // FindRunningStrataWindow searches by.
    window_ = ::CreateWindowExW(0, kMessageWindowClass, title_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, window_class.hInstance, nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SetEvent(ready_.Get());
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    // The handle is dead once the loop ends; clearing it keeps the destructor from posting to it.
    window_ = nullptr;
  }

  std::wstring title_;
  LRESULT reply_;
  // Atomic because the serving thread writes it while the destructor reads it on the test's
  // thread.
  std::atomic<HWND> window_ = nullptr;
  std::wstring received_;
  base::win::ScopedHandle ready_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread thread_;
};

class NotifyTest : public testing::Test {
 protected:
  // The payload is built from the process-wide command line, so it is set up afresh before each
  // test.
  void SetUp() override {
    base::CommandLine::ResetForTesting();
    base::CommandLine::Init(0, nullptr);
  }
  // Unique per test process: ctest runs tests in parallel.
  base::FilePath Dir(const wchar_t* name) {
    // For process 4242 and the name "a" this is C:\orvane-notify-4242\a. It serves only as a
    // window title, so the directory need not exist.
    return base::FilePath(L"C:\\orvane-notify-" + std::to_wstring(::GetCurrentProcessId())) / name;
  }
};

TEST_F(NotifyTest, WindowIsFoundByItsExactDirectory) {
  FakeBrowserWindow browser(Dir(L"a").native(), 1);
  EXPECT_NE(FindRunningStrataWindow(Dir(L"a")), nullptr);
  EXPECT_EQ(FindRunningStrataWindow(Dir(L"b")), nullptr);
}

TEST_F(NotifyTest, ReplyDecidesTheResultAndThePayloadIsExact) {
  wchar_t current_directory[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, current_directory);
  // The added NUL stands for the terminator that the byte count covers.
  const std::wstring expected =
      BuildNotificationText(current_directory,
                            base::CommandLine::ForCurrentProcess()->GetCommandLineString()) +
      L'\0';
  {
    FakeBrowserWindow browser(Dir(L"yes").native(), 1);
    EXPECT_EQ(AttemptToNotifyRunningStrata(FindRunningStrataWindow(Dir(L"yes"))), kNotifySuccess);
    EXPECT_EQ(browser.received(), expected);
  }
  {
    // Here the send itself succeeds; the zero reply alone makes the result a failure.
    FakeBrowserWindow browser(Dir(L"no").native(), 0);
    EXPECT_EQ(AttemptToNotifyRunningStrata(FindRunningStrataWindow(Dir(L"no"))), kNotifyFailed);
  }
}

// Sends that fail as the system reports a time-out, a refusal and a window
// that went away.
LRESULT WINAPI TimedOutSend(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) {
  ::SetLastError(ERROR_TIMEOUT);
  return 0;
}
LRESULT WINAPI SilentlyFailedSend(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) {
  ::SetLastError(0);
  return 0;
}
LRESULT WINAPI RefusedSend(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}
// Set before the send, which ignores its arguments and destroys this window.
HWND g_closing_window = nullptr;
// The error is set after DestroyWindow, which could otherwise overwrite it. The time-out alone
// would mean a hung window; the missing window turns it into a failure.
LRESULT WINAPI SendToWindowThatGoesAway(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) {
  ::DestroyWindow(g_closing_window);
  ::SetLastError(ERROR_TIMEOUT);
  return 0;
}

TEST_F(NotifyTest, FailedSendsTellAHungWindowFromAGoneOne) {
  FakeBrowserWindow browser(Dir(L"failing").native(), 1);
  HWND window = FindRunningStrataWindow(Dir(L"failing"));
  ASSERT_NE(window, nullptr);
  // The window is alive throughout these three calls, so the error code alone decides between hung
  // and failed.
  EXPECT_EQ(AttemptToNotifyRunningStrata(window, &TimedOutSend), kNotifyWindowHung);
  EXPECT_EQ(AttemptToNotifyRunningStrata(window, &SilentlyFailedSend), kNotifyWindowHung);
  EXPECT_EQ(AttemptToNotifyRunningStrata(window, &RefusedSend), kNotifyFailed);

  // A window of this thread, so that the send can destroy it.
  g_closing_window =
      ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(g_closing_window, nullptr);
  EXPECT_EQ(AttemptToNotifyRunningStrata(g_closing_window, &SendToWindowThatGoesAway),
            kNotifyFailed);
}

}  // namespace
}  // namespace app
