#include "kestrel/handler/handler_main.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/strings/string_util.h"
#include "kestrel/handler/handler_options.h"
#include "kestrel/util/crash_report_database.h"

namespace kestrel {
namespace {

constexpr char kMilestoneHistogram[] = "Kestrel.HandlerLifetimeMilestone";
constexpr char kUserStreamRegionPrefix[] = "--user-stream-region=";

std::atomic<bool> g_ending_milestone_recorded{false};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

LONG WINAPI HandlerUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
  RecordLifetimeMilestone(LifetimeMilestone::kCrashed);
  base::UmaHistogramSparse("Kestrel.HandlerCrash.ExceptionCode.Win",
                           static_cast<int32_t>(pointers->ExceptionRecord->ExceptionCode));
  return g_previous_filter ? g_previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI ConsoleControlHandler(DWORD) {
  RecordLifetimeMilestone(LifetimeMilestone::kTerminated);
  return FALSE;
}

// A hidden top-level window that hears of the end of the session.
class SessionEndWatcher {
 public:
  static void StartOnce() {
    static SessionEndWatcher* watcher = new SessionEndWatcher();
    (void)watcher;
  }

 private:
  static constexpr wchar_t kClassName[] = L"kestrel_SessionEndWatcher";

  SessionEndWatcher() : thread_([this] { Run(); }) { thread_.detach(); }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetLastError(ERROR_SUCCESS);
        if (!::SetWindowLongPtrW(window, GWLP_USERDATA,
                                 reinterpret_cast<LONG_PTR>(create->lpCreateParams)) &&
            ::GetLastError() != ERROR_SUCCESS) {
          PLOG(ERROR) << "SetWindowLongPtr";
          return -1;
        }
        return 0;
      }
      case WM_ENDSESSION:
        if (wparam) {
          RecordLifetimeMilestone(LifetimeMilestone::kTerminated);
          if (!::PostMessageW(window, WM_CLOSE, 0, 0)) PLOG(ERROR) << "PostMessage";
        }
        return 0;
      case WM_DESTROY:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  void Run() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kClassName;
    if (!::RegisterClassW(&window_class)) {
      PLOG(ERROR) << "RegisterClass";
      return;
    }
    HWND window =
        ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!window) {
      PLOG(ERROR) << "CreateWindow";
      return;
    }
    MSG message;
    BOOL result;
    while ((result = ::GetMessageW(&message, nullptr, 0, 0)) != 0) {
      if (result == -1) {
        if (::IsWindow(window)) PLOG(ERROR) << "GetMessage";
        break;
      }
      ::DispatchMessageW(&message);
    }
    if (!::UnregisterClassW(kClassName, instance)) PLOG(ERROR) << "UnregisterClass";
  }

  std::thread thread_;
};

void InstallHandlerHooks() {
  g_previous_filter = ::SetUnhandledExceptionFilter(&HandlerUnhandledExceptionFilter);
  ::SetConsoleCtrlHandler(&ConsoleControlHandler, TRUE);
  SessionEndWatcher::StartOnce();
}

void NameCurrentThread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), name);
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void RecordLifetimeMilestone(LifetimeMilestone milestone) {
  if (milestone != LifetimeMilestone::kStarted && g_ending_milestone_recorded.exchange(true)) {
    return;
  }
  base::UmaHistogramEnumeration(kMilestoneHistogram, static_cast<int32_t>(milestone),
                                kLifetimeMilestoneCount);
}

std::vector<std::string> HandlerArgumentsFromCommandLine(const base::CommandLine& command_line,
                                                         const std::string& process_type_switch,
                                                         const std::string& user_data_dir_switch) {
  const std::wstring type_prefix = L"--" + base::UTF8ToWide(process_type_switch) + L"=";
  const std::wstring user_data_prefix = L"--" + base::UTF8ToWide(user_data_dir_switch) + L"=";
  std::vector<std::string> arguments;
  for (const std::wstring& element : command_line.argv()) {
    if (StartsWith(element, type_prefix) || StartsWith(element, user_data_prefix)) continue;
    // "/prefetch:N" and the like are for the system, not for the handler.
    if (!element.empty() && element[0] == L'/') continue;
    arguments.push_back(base::WideToUTF8(element));
  }
  return arguments;
}

std::vector<UserStreamRegion> TakeUserStreamRegions(std::vector<std::string>* arguments) {
  std::vector<UserStreamRegion> regions;
  for (auto it = arguments->begin() + (arguments->empty() ? 0 : 1); it != arguments->end();) {
    if (it->rfind(kUserStreamRegionPrefix, 0) != 0) {
      ++it;
      continue;
    }
    if (const auto argument = ParseUserStreamRegionArgument(
            std::string_view(*it).substr(sizeof(kUserStreamRegionPrefix) - 1))) {
      if (auto region = UserStreamRegion::Map(*argument)) regions.push_back(std::move(*region));
    }
    it = arguments->erase(it);
  }
  return regions;
}

int RunAsKestrelHandler(const base::CommandLine& command_line, const base::FilePath&,
                        const std::string& process_type_switch,
                        const std::string& user_data_dir_switch) {
  NameCurrentThread(L"KestrelMainThread");
  std::vector<std::string> arguments =
      HandlerArgumentsFromCommandLine(command_line, process_type_switch, user_data_dir_switch);
  std::vector<UserStreamRegion> regions = TakeUserStreamRegions(&arguments);
  return HandlerMain(std::move(arguments), std::move(regions));
}

int HandlerMain(std::vector<std::string> arguments, std::vector<UserStreamRegion> regions) {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_SYSTEM_DEBUG_LOG;
  logging::InitLogging(settings);
  InstallHandlerHooks();

  ParsedOptions parsed = ParseHandlerOptions(std::move(arguments), std::getenv("POSIXLY_CORRECT"));
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    std::fflush(stderr);
    if (parsed.invalid_configuration) RecordLifetimeMilestone(LifetimeMilestone::kFailed);
    return parsed.exit_code;
  }
  const Options& options = *parsed.options;

  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(options.database);
  if (!database) {
    RecordLifetimeMilestone(LifetimeMilestone::kFailed);
    return 1;
  }

  // The crash capture that the server hands crashed clients to is not part
  // of this build yet; serving clients without it would lose their reports.
  (void)regions;
  LOG(ERROR) << "The crash capture is not built into this handler";
  RecordLifetimeMilestone(LifetimeMilestone::kFailed);
  return 1;
}

}  // namespace kestrel
