/*
 * Starts a second process to dump this one after a crash. Initialize() does the work that needs
 * allocation ahead of time: it opens an inheritable handle to its own process, limits inheritance
 * to that handle and builds a command line with a gap for the thread id. LaunchAndWaitForHandler()
 * needs that to have succeeded; it fills the gap and the exception pointers, then blocks until the
 * new process ends.
 */
#include "components/crash/core/app/fallback_crash_handler_launcher_win.h"

#include <string>

#include "base/logging.h"

namespace crash_reporter {
namespace {

constexpr size_t kThreadIdRoom = 32;

// Writes VALUE in decimal without allocating; false when ROOM is too small.
bool WriteDecimal(uint32_t value, wchar_t* out, size_t room) {
  // Ten digits hold the largest value, 4294967295.
  wchar_t digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Digits are produced last first, so 507 is held as 7, 0, 5 and copied out in reverse; with the
  // terminator it needs four places.
  if (count + 1 > room) return false;
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = L'\0';
  return true;
}

}  // namespace

FallbackCrashHandlerLauncher::FallbackCrashHandlerLauncher() = default;

FallbackCrashHandlerLauncher::~FallbackCrashHandlerLauncher() = default;

bool FallbackCrashHandlerLauncher::Initialize(const base::CommandLine& program,
                                              const std::filesystem::path& database) {
  // GetCurrentProcess() gives a pseudo handle that would mean the child when used there, so a
  // real, inheritable handle is opened.
  self_process_handle_.Set(::OpenProcess(
      PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ | PROCESS_TERMINATE, TRUE,
      ::GetCurrentProcessId()));
  if (!self_process_handle_.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
    return false;
  }
  inherited_handle_ = self_process_handle_.Get();

  base::win::AttributeListFailure failure;
  attribute_list_ = base::win::CreateAttributeList(1, &failure);
  if (!attribute_list_.is_valid()) {
    PLOG_WITH(ERROR, failure.error) << "InitializeProcThreadAttributeList";
    return false;
  }
  // The list keeps the address of inherited_handle_, not its value, so the member must stay in
  // place for as long as the list is used.
  if (!::UpdateProcThreadAttribute(attribute_list_.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   &inherited_handle_, sizeof(inherited_handle_), nullptr,
                                   nullptr)) {
    PLOG(ERROR) << "UpdateProcThreadAttribute";
    return false;
  }
  startup_info_.StartupInfo.cb = sizeof(startup_info_);
  startup_info_.lpAttributeList = attribute_list_.Get();

  base::CommandLine command_line = program;
  command_line.AppendSwitchPath("database", database);
  // The address goes out now but its contents are filled in at the crash, so this object must
  // neither move nor die while a launch is still possible.
  command_line.AppendSwitchASCII("exception-pointers",
                                 std::to_string(reinterpret_cast<uintptr_t>(&exception_pointers_)));
  command_line.AppendSwitchASCII(
      "process",
      std::to_string(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(inherited_handle_))));

  const std::wstring text = command_line.GetCommandLineString() + L" --thread=";
  command_line_.assign(text.begin(), text.end());
  thread_id_offset_ = command_line_.size();
  command_line_.resize(command_line_.size() + kThreadIdRoom, L'\0');
  return true;
}

DWORD FallbackCrashHandlerLauncher::LaunchAndWaitForHandler(
    EXCEPTION_POINTERS* exception_pointers) {
  CHECK(WriteDecimal(::GetCurrentThreadId(), command_line_.data() + thread_id_offset_,
                     command_line_.size() - thread_id_offset_));
  exception_pointers_ = *exception_pointers;

  PROCESS_INFORMATION process_info = {};
  // Only the own-process handle is handed on: the crashed handler's pipes
  // and events are no business of the fallback handler.
  if (!::CreateProcessW(nullptr, command_line_.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup_info_.StartupInfo,
                        &process_info)) {
    return ::GetLastError();
  }
  const base::win::ScopedHandle process(process_info.hProcess);
  const base::win::ScopedHandle thread(process_info.hThread);
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.Get(), &exit_code)) {
    const DWORD error = ::GetLastError();
    // The filter takes 0 for a completed dump, so a failure without an error code must not return
    // it.
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  }
  return exit_code;
}

}  // namespace crash_reporter
