/*
 * Looks for a message-only window titled with the user data directory and sends it this process's
 * current directory and command line as WM_COPYDATA. The directory is settled first, policy
 * included, because it is the search key; the window's process must then pass an owner check
 * before anything is sent. RunningInstanceNotification runs this sequence on its own thread, and
 * its result is valid only after the join in Wait.
 */
#include "app/running_instance_win.h"

#include <system_error>

#include "app/install_details.h"
#include "app/user_data_dir.h"
#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace app {
namespace {

// The explicit length 6 keeps the embedded NUL; built from the literal alone, the view would end
// after the five letters.
constexpr std::wstring_view kStartMarker(L"START\0", 6);

// The first call has no buffer and serves only to learn the size, so its failure is expected; a
// size still at 0 means there is nothing to read.
std::optional<std::vector<uint8_t>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<uint8_t> buffer(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) return std::nullopt;
  return buffer;
}

std::optional<ProcessOwner> CurrentProcessOwner() { return GetProcessOwner(::GetCurrentProcess()); }

bool WindowOwnerIsTrusted(DWORD process_id) {
  base::win::ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  // Every failure on the way counts as a foreign window: a process that cannot be opened, or an
  // owner that cannot be read on either side.
  if (!process.is_valid()) return false;
  const auto theirs = GetProcessOwner(process.Get());
  const auto ours = CurrentProcessOwner();
  return theirs && ours && IsTrustedOwner(*ours, *theirs);
}

}  // namespace

std::wstring BuildNotificationText(std::wstring_view current_directory,
                                   std::wstring_view command_line) {
  std::wstring text(kStartMarker);
  text += current_directory;
  text.push_back(L'\0');
  text += command_line;
  text.push_back(L'\0');
  return text;
}

base::CommandLine AddStartupSourceSwitch(const base::CommandLine& command_line,
                                         const STARTUPINFOW& startup) {
  base::CommandLine copy = command_line;
  // The link name is tested first, so when both flags are set only source-shortcut is added.
  if (startup.dwFlags & STARTF_TITLEISLINKNAME) {
    copy.AppendSwitchNative("source-shortcut", startup.lpTitle ? startup.lpTitle : L"");
  } else if (startup.dwFlags & STARTF_TITLEISAPPID) {
    copy.AppendSwitch("source-app-id");
  }
  return copy;
}

std::optional<ProcessOwner> GetProcessOwner(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  base::win::ScopedHandle token(raw_token);
  const auto user = TokenInformation(token.Get(), TokenUser);
  const auto label = TokenInformation(token.Get(), TokenIntegrityLevel);
  if (!user || !label) return std::nullopt;
  // Both SIDs point into the buffers user and label, which must therefore outlive every use below;
  // the result gets copies.
  PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
  PSID label_sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid;
  if (!::IsValidSid(user_sid) || !::IsValidSid(label_sid)) return std::nullopt;
  const UCHAR count = *::GetSidSubAuthorityCount(label_sid);
  // The integrity level is the SID's last sub-authority. For S-1-16-8192 the count is 1, so index
  // 0 yields 8192 (0x2000); a count of 0 would leave no valid index.
  if (count == 0) return std::nullopt;
  ProcessOwner owner;
  const auto* sid_bytes = static_cast<const uint8_t*>(user_sid);
  owner.user_sid.assign(sid_bytes, sid_bytes + ::GetLengthSid(user_sid));
  owner.integrity_rid = *::GetSidSubAuthority(label_sid, count - 1);
  return owner;
}

bool IsTrustedOwner(const ProcessOwner& ours, const ProcessOwner& theirs) {
  // Without the check for empty, two owners that were never filled in would compare as the same
  // user.
  return !ours.user_sid.empty() && ours.user_sid == theirs.user_sid &&
         theirs.integrity_rid >= ours.integrity_rid;
}

HWND FindRunningStrataWindow(const base::FilePath& user_data_dir) {
  return ::FindWindowExW(HWND_MESSAGE, nullptr, kMessageWindowClass, user_data_dir.c_str());
}

NotifyResult AttemptToNotifyRunningStrata(HWND window, SendMessageTimeoutFunction send) {
  DWORD process_id = 0;
  if (::GetWindowThreadProcessId(window, &process_id) == 0 || process_id == 0) {
    return kNotifyFailed;
  }
  // Anyone on the desktop can make a window of that class and title; only our
  // own browser may receive the command line and foreground rights.
  if (!WindowOwnerIsTrusted(process_id)) {
    LOG(WARNING) << "Not notifying window of process " << process_id << ": not our browser";
    return kNotifyFailed;
  }
  wchar_t current_directory[MAX_PATH + 1] = {};
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, current_directory);
  // On success the length excludes the terminator; for a buffer that is too small it is the size
  // needed, which is above MAX_PATH.
  if (length == 0 || length > MAX_PATH) return kNotifyFailed;

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  ::GetStartupInfoW(&startup);
  const base::CommandLine command_line =
      AddStartupSourceSwitch(*base::CommandLine::ForCurrentProcess(), startup);
  const std::wstring text = BuildNotificationText(std::wstring_view(current_directory, length),
                                                  command_line.GetCommandLineString());
  COPYDATASTRUCT data = {};
  data.dwData = 0;
  data.cbData = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  // The message only borrows the characters, so text must live until the send returns.
  data.lpData = const_cast<wchar_t*>(text.c_str());

  ::AllowSetForegroundWindow(process_id);
  DWORD_PTR reply = 0;
  if (send(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
           kNotifyTimeoutMilliseconds, &reply)) {
    return reply ? kNotifySuccess : kNotifyFailed;
  }
  const DWORD error = ::GetLastError();
  // A failed send that left error 0 is handled like a time-out. Either way the window counts as
  // hung only if it still exists.
  if (error != 0 && error != ERROR_TIMEOUT) return kNotifyFailed;
  return ::IsWindow(window) ? kNotifyWindowHung : kNotifyFailed;
}

bool NotifyRunningInstanceIfAny() {
  base::FilePath user_data_dir;
  if (!GetDefaultUserDataDirectory(InstallDetails::Get().install_suffix(), &user_data_dir)) {
    return false;
  }
  ApplyUserDataDirectoryPolicy(&user_data_dir);
  HWND window = FindRunningStrataWindow(user_data_dir);
  if (!window) return false;
  // A hung window gives false too, so the caller is not told that its command line was taken.
  return AttemptToNotifyRunningStrata(window) == kNotifySuccess;
}

RunningInstanceNotification::RunningInstanceNotification() {
  try {
    thread_ = std::thread([this] { notified_ = NotifyRunningInstanceIfAny(); });
  } catch (const std::system_error&) {
    // When no thread can be started, the attempt runs here instead; thread_ then stays unjoinable
    // and Wait returns at once.
    notified_ = NotifyRunningInstanceIfAny();
  }
}

// The thread writes to this object, and destroying a joinable std::thread would end the process,
// so the join comes first.
RunningInstanceNotification::~RunningInstanceNotification() { Wait(); }

bool RunningInstanceNotification::Wait() {
  // The join also makes the thread's write to notified_ visible here. The test allows repeated
  // calls, including the destructor's after an explicit Wait.
  if (thread_.joinable()) thread_.join();
  return notified_;
}

}  // namespace app
