// Hands a new browser process's command line to the browser already running
// with the same user data directory, through that browser's message window.
#ifndef APP_RUNNING_INSTANCE_WIN_H_
#define APP_RUNNING_INSTANCE_WIN_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/command_line.h"

namespace app {

inline constexpr wchar_t kMessageWindowClass[] = L"Strata_MessageWindow";
inline constexpr UINT kNotifyTimeoutMilliseconds = 20000;

enum NotifyResult : int {
  kNotifySuccess = 0,
  kNotifyFailed = 1,
  kNotifyWindowHung = 2,
};

// "START\0<current directory>\0<command line>\0"; the message also carries
// the string's own terminator.
std::wstring BuildNotificationText(std::wstring_view current_directory,
                                   std::wstring_view command_line);

// COMMAND_LINE plus the switch that says how the browser was started.
base::CommandLine AddStartupSourceSwitch(const base::CommandLine& command_line,
                                         const STARTUPINFOW& startup);

// Who runs a process: its token user and integrity level.
struct ProcessOwner {
  std::vector<uint8_t> user_sid;
  DWORD integrity_rid = 0;
};
std::optional<ProcessOwner> GetProcessOwner(HANDLE process);
// The running window may have our command line only when its process runs as
// our user at no lower integrity.
bool IsTrustedOwner(const ProcessOwner& ours, const ProcessOwner& theirs);

// The message-only window of the browser running on USER_DATA_DIR, or null.
HWND FindRunningStrataWindow(const base::FilePath& user_data_dir);

// The send step, replaceable by tests: a truly hung window stalls every
// process's messages under Wine.
using SendMessageTimeoutFunction = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT,
                                                    PDWORD_PTR);

NotifyResult AttemptToNotifyRunningStrata(HWND window,
                                          SendMessageTimeoutFunction send = &::SendMessageTimeoutW);

// The browser process's attempt: true when a running browser took the
// command line, so that this process exits.
bool NotifyRunningInstanceIfAny();

// NotifyRunningInstanceIfAny on a thread of its own, begun on construction.
// The first window call of a process sets up its windowing (some 7 ms under
// Wine), which start-up can spend on steps that need neither the answer nor
// the main library. Until Wait returns, the current directory, which the
// notification carries, and the command line stay as they are.
class RunningInstanceNotification {
 public:
  RunningInstanceNotification();
  RunningInstanceNotification(const RunningInstanceNotification&) = delete;
  RunningInstanceNotification& operator=(const RunningInstanceNotification&) = delete;
  ~RunningInstanceNotification();

  // The attempt's result, once it is done.
  bool Wait();

 private:
  bool notified_ = false;
  std::thread thread_;
};

}  // namespace app

#endif  // APP_RUNNING_INSTANCE_WIN_H_
