/*
 * Runs the crash handler process: it parses the options, opens the report database, starts the
 * upload and prune threads and then blocks in the pipe server until that stops.
 * RunAsKestrelHandler is the way in from a host program's command line; it takes out what the
 * option parser shouldn't see, collects the user stream sources and passes both to HandlerMain.
 * Along the way an exception filter, a console handler and a hidden window note how the process
 * ends, and only the first ending noted is recorded. Teardown follows the pointers between the
 * parts, so its order matters.
 */
#include "kestrel/handler/handler_main.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/strings/string_util.h"
#include "kestrel/client/kestrel_info.h"
#include "kestrel/client/simple_string_dictionary.h"
#include "kestrel/handler/crash_report_exception_handler.h"
#include "kestrel/handler/crash_report_upload_thread.h"
#include "kestrel/handler/exception_handler_server.h"
#include "kestrel/handler/handler_options.h"
#include "kestrel/handler/minidump_annotations_reader.h"
#include "kestrel/handler/monitor_self.h"
#include "kestrel/snapshot/minidump/minidump_report_id.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/misc/metrics.h"
#include "kestrel/util/prune_crash_reports.h"

namespace kestrel {
namespace {

constexpr char kMilestoneHistogram[] = "Kestrel.HandlerLifetimeMilestone";
constexpr char kUserStreamRegionPrefix[] = "--user-stream-region=";
constexpr char kMetricsName[] = "KestrelMetrics";
constexpr size_t kMetricsFileSize = 1 << 20;

// Set by the first ending milestone. It is atomic because the crashing thread, the console
// handler's thread, the window's thread and the main thread can all get there.
std::atomic<bool> g_ending_milestone_recorded{false};
// The filter that ours replaced and passes crashes on to; null when there was none.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

LONG WINAPI HandlerUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
  RecordLifetimeMilestone(LifetimeMilestone::kCrashed);
  // The histogram takes signed samples, so an access violation, 0xC0000005, is recorded as
  // -1073741819.
  base::UmaHistogramSparse("Kestrel.HandlerCrash.ExceptionCode.Win",
                           static_cast<int32_t>(pointers->ExceptionRecord->ExceptionCode));
  // With no earlier filter, continuing the search leaves the crash to the system's default
  // handling.
  return g_previous_filter ? g_previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI ConsoleControlHandler(DWORD) {
  RecordLifetimeMilestone(LifetimeMilestone::kTerminated);
  // FALSE passes the event on to the next handler; the system's default one then ends the process.
  return FALSE;
}

// A hidden top-level window that hears of the end of the session.
class SessionEndWatcher {
 public:
  static void StartOnce() {
    // Never deleted, because the detached thread uses the object for as long as the process runs.
    // The static makes later calls do nothing.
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
        // The call returns the previous value, which is 0 for a new window even on success, so
        // only the last error, cleared just before, tells a failure apart. Returning -1 then makes
        // CreateWindowExW fail.
        if (!::SetWindowLongPtrW(window, GWLP_USERDATA,
                                 reinterpret_cast<LONG_PTR>(create->lpCreateParams)) &&
            ::GetLastError() != ERROR_SUCCESS) {
          PLOG(ERROR) << "SetWindowLongPtr";
          return -1;
        }
        return 0;
      }
      case WM_ENDSESSION:
        // A zero wparam means that the session isn't ending after all. Otherwise the posted
        // WM_CLOSE goes to DefWindowProcW, which destroys the window; WM_DESTROY then posts the
        // quit message that ends the loop in Run.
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
    // Created on this thread because a window's messages go to the thread that made it. It has no
    // parent and isn't a message-only window, since those don't receive session-end broadcasts.
    HWND window =
        ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!window) {
      PLOG(ERROR) << "CreateWindow";
      return;
    }
    MSG message;
    BOOL result;
    // GetMessageW returns 0 for the quit message but -1 on error, so testing for nonzero alone
    // would dispatch a message that was never filled in.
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

// The crash reporter's own histograms go to the handler's histogram store.
class UmaHistogramSink final : public HistogramSink {
 public:
  void RecordEnumeration(std::string_view name, int sample, int boundary) override {
    base::UmaHistogramEnumeration(name, sample, boundary);
  }
  void RecordBoolean(std::string_view name, bool sample) override {
    base::UmaHistogramBoolean(name, sample);
  }
  void RecordCount(std::string_view name, int sample, int minimum, int maximum,
                   int bucket_count) override {
    base::UmaHistogramCustomCounts(name, sample, minimum, maximum,
                                   static_cast<uint32_t>(bucket_count));
  }
};

// Puts the handler's own filter back on top, chaining to what is there now
// (the monitor's hook once MonitorSelf has started it).
void ReinstallHandlerExceptionFilter() {
  // Call only after something else has installed its filter on top. If ours were still the current
  // one, it would be stored as its own predecessor and call itself without end.
  g_previous_filter = ::SetUnhandledExceptionFilter(&HandlerUnhandledExceptionFilter);
}

void InstallHandlerHooks() {
  g_previous_filter = ::SetUnhandledExceptionFilter(&HandlerUnhandledExceptionFilter);
  ::SetConsoleCtrlHandler(&ConsoleControlHandler, TRUE);
  SessionEndWatcher::StartOnce();
}

void NameCurrentThread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time because older Windows versions lack the function; there the thread just
  // stays unnamed.
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), name);
}

}  // namespace

void RecordLifetimeMilestone(LifetimeMilestone milestone) {
  // kStarted passes without touching the flag. exchange returns the old value, so only the first
  // ending counts: when the session's end has recorded kTerminated, a later kExitedNormally is
  // dropped.
  if (milestone != LifetimeMilestone::kStarted && g_ending_milestone_recorded.exchange(true)) {
    return;
  }
  base::UmaHistogramEnumeration(kMilestoneHistogram, static_cast<int32_t>(milestone),
                                kLifetimeMilestoneCount);
}

std::vector<std::string> HandlerArgumentsFromCommandLine(const base::CommandLine& command_line,
                                                         const std::string& process_type_switch,
                                                         const std::string& user_data_dir_switch) {
  // The "=" limits the match to this exact switch with a value: for "type", "--type=x" is dropped
  // but "--type-list=x" is kept.
  const std::wstring type_prefix = L"--" + base::UTF8ToWide(process_type_switch) + L"=";
  const std::wstring user_data_prefix = L"--" + base::UTF8ToWide(user_data_dir_switch) + L"=";
  std::vector<std::string> arguments;
  for (const std::wstring& element : command_line.argv()) {
    if (base::StartsWith(element, type_prefix) || base::StartsWith(element, user_data_prefix))
      continue;
    // "/prefetch:N" and the like are for the system, not for the handler.
    if (!element.empty() && element[0] == L'/') continue;
    arguments.push_back(base::WideToUTF8(element));
  }
  return arguments;
}

std::vector<UserStreamRegion> TakeUserStreamRegions(std::vector<std::string>* arguments) {
  std::vector<UserStreamRegion> regions;
  // Starts after the program name in element 0; with an empty vector, begin() is already end().
  for (auto it = arguments->begin() + (arguments->empty() ? 0 : 1); it != arguments->end();) {
    if (it->rfind(kUserStreamRegionPrefix, 0) != 0) {
      ++it;
      continue;
    }
    // sizeof counts the terminating null, so 22 - 1 skips the 21 characters of the prefix.
    if (const auto argument = ParseUserStreamRegionArgument(
            std::string_view(*it).substr(sizeof(kUserStreamRegionPrefix) - 1))) {
      if (auto region = UserStreamRegion::Map(*argument)) regions.push_back(std::move(*region));
    }
    // Erased even if it couldn't be parsed or mapped, so that the option parser never meets it.
    // erase returns the next element, which is why the loop header doesn't advance.
    it = arguments->erase(it);
  }
  return regions;
}

int RunAsKestrelHandler(const base::CommandLine& command_line, const base::FilePath&,
                        const std::string& process_type_switch,
                        const std::string& user_data_dir_switch,
                        UserStreamDataSources extra_sources) {
  NameCurrentThread(L"KestrelMainThread");
  const std::string process_type = command_line.GetSwitchValueASCII(process_type_switch);
  if (!process_type.empty()) {
    // Lives as long as the module whose record points to it.
    auto* annotations = new SimpleStringDictionary();
    annotations->SetKeyValue("ptype", process_type);
    KestrelInfo::GetKestrelInfo()->set_simple_annotations(annotations);
  }
  std::vector<std::string> arguments =
      HandlerArgumentsFromCommandLine(command_line, process_type_switch, user_data_dir_switch);
  UserStreamDataSources sources;
  // Must run before the arguments are moved into HandlerMain, as it also removes the region
  // switches from them.
  for (UserStreamRegion& region : TakeUserStreamRegions(&arguments)) {
    sources.push_back(std::make_unique<UserStreamRegionDataSource>(std::move(region)));
  }
  for (auto& source : extra_sources) sources.push_back(std::move(source));
  return HandlerMain(std::move(arguments), std::move(sources));
}

int HandlerMain(std::vector<std::string> arguments, UserStreamDataSources user_stream_sources) {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_SYSTEM_DEBUG_LOG;
  logging::InitLogging(settings);
  // Comes before option parsing, so that a crash or termination during startup is recorded as
  // well.
  InstallHandlerHooks();

  ParsedOptions parsed = ParseHandlerOptions(std::move(arguments), std::getenv("POSIXLY_CORRECT"));
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    std::fflush(stderr);
    // Parsing can also end the run without an error in the configuration; such an exit isn't
    // counted as a failure.
    if (parsed.invalid_configuration) RecordLifetimeMilestone(LifetimeMilestone::kFailed);
    return parsed.exit_code;
  }
  const Options& options = *parsed.options;

  // The callback lets our filter go back on top after the monitor has installed its own, so a
  // crash is recorded here first and then passed on.
  if (options.monitor_self) MonitorSelf(options, &ReinstallHandlerExceptionFilter);
  if (!options.monitor_self_annotations.empty()) {
    SimpleStringDictionary* annotations =
        KestrelInfo::GetKestrelInfo()->GetOrCreateSimpleAnnotations();
    for (const auto& [key, value] : options.monitor_self_annotations) {
      annotations->SetKeyValue(key, value);
    }
  }

  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(options.database);
  if (!database) {
    RecordLifetimeMilestone(LifetimeMilestone::kFailed);
    return 1;
  }
  // Damaged bookkeeping is rebuilt from the report files, now and whenever an
  // operation meets it, so that a new crash is always recorded.
  database->SetReportIdReader(&ReadMinidumpReportID);
  database->SetRepairWhenDamaged(true);
  RepairResult repair;
  database->Repair(/*only_if_damaged=*/true, &repair);

  std::unique_ptr<CrashReportUploadThread> upload_thread;
  CrashReportExceptionHandler::ReportPendingCallback report_pending;
  // Without a URL there is no upload thread, and report_pending stays empty.
  if (!options.url.empty()) {
    CrashReportUploadThread::Options upload_options;
    upload_options.identify_client_via_url = options.identify_client_via_url;
    upload_options.rate_limit = options.rate_limit;
    upload_options.upload_gzip = options.upload_gzip;
    upload_options.watch_pending_reports = options.periodic_tasks;
    upload_thread = std::make_unique<CrashReportUploadThread>(
        database.get(), options.url, upload_options, nullptr, &ReadMinidumpAnnotations);
    upload_thread->Start();
    // The callback holds a plain pointer, so the exception handler that owns it must be destroyed
    // before the upload thread.
    CrashReportUploadThread* uploads = upload_thread.get();
    report_pending = [uploads](const base::UUID& uuid) { uploads->ReportPending(uuid); };
  }

  // Gets pointers to the database, the options and the stream sources, all of which outlive it in
  // this function.
  auto exception_handler = std::make_unique<CrashReportExceptionHandler>(
      database.get(), std::move(report_pending), &options.annotations, &options.attachments,
      &user_stream_sources);

  std::unique_ptr<PruneCrashReportThread> prune_thread;
  if (options.periodic_tasks) {
    prune_thread =
        std::make_unique<PruneCrashReportThread>(database.get(), PruneCondition::GetDefault());
    prune_thread->Start();
  }

  // Shut down after the processes this handler watches, without a retry dialog.
  if (!::SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY)) {
    // Not fatal, as only the shutdown order is lost. Processes start at level 0x280 and higher
    // levels are shut down first, so 0x100 puts the handler after its clients.
    PLOG(ERROR) << "SetProcessShutdownParameters";
  }

  // A handler given a pipe name serves whoever connects and stays; one started by a client ends
  // when its last client has gone.
  ExceptionHandlerServer server(!options.pipe_name.empty());
  if (!options.pipe_name.empty()) server.SetPipeName(base::UTF8ToWide(options.pipe_name));

  // Done before kStarted is recorded, so that this milestone lands in the metrics file too.
  if (!options.metrics_dir.empty()) {
    if (base::GlobalHistogramAllocator::CreateWithActiveFileInDir(
            options.metrics_dir, kMetricsFileSize, 0, kMetricsName)) {
      base::GlobalHistogramAllocator::Get()->CreateTrackingHistograms(kMetricsName);
    }
  }

  // Static because Metrics keeps using the pointer, and it must not dangle once this function has
  // returned.
  static UmaHistogramSink histogram_sink;
  Metrics::SetSink(&histogram_sink);

  RecordLifetimeMilestone(LifetimeMilestone::kStarted);
  // Without an initial client this goes straight to Run. If the initial client can't be taken on,
  // Run is skipped and the handler still goes through the teardown below before it reports
  // failure.
  bool served = !options.initial_client_data.is_valid() ||
                server.InitializeWithInheritedDataForInitialClient(options.initial_client_data,
                                                                   exception_handler.get());
  served = served && server.Run(exception_handler.get());

  // The order matters: the exception handler goes before the upload thread that its callback
  // points to, and both threads stop before the database they use is destroyed at the end of the
  // function.
  if (prune_thread) {
    prune_thread->Stop();
    prune_thread.reset();
  }
  exception_handler.reset();
  if (upload_thread) {
    upload_thread->Stop();
    upload_thread.reset();
  }
  if (!served) {
    RecordLifetimeMilestone(LifetimeMilestone::kFailed);
    return 1;
  }
  RecordLifetimeMilestone(LifetimeMilestone::kExitedNormally);
  return 0;
}

}  // namespace kestrel
