#include "app/crash_roads.h"

#include <iterator>
#include <memory>

#include "app/app_launch_prefetch.h"
#include "app/exit_code_watcher_win.h"
#include "app/install_details.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/module_path.h"
#include "components/crash/core/app/executable_version_details_win.h"
#include "components/crash/core/app/fallback_crash_handler_win.h"
#include "components/crash/core/app/fallback_crash_handling_win.h"
#include "components/lantern_asan/crash_handler/snapshot_streams.h"
#include "components/stability_report/snapshot_streams.h"
#include "kestrel/handler/handler_main.h"
#include "kestrel/util/initial_client_data.h"

namespace app {
namespace {

// One extra stream per dump, made by a function of the process snapshot.
class SnapshotStreamSource final : public kestrel::UserStreamDataSource {
 public:
  using Producer = std::unique_ptr<kestrel::MinidumpUserExtensionStreamDataSource> (*)(
      const kestrel::ProcessSnapshot*);
  explicit SnapshotStreamSource(Producer produce) : produce_(produce) {}

  std::unique_ptr<kestrel::MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      const kestrel::ProcessSnapshot* process_snapshot) override {
    return produce_(process_snapshot);
  }

 private:
  const Producer produce_;
};

// The browser's own streams, after any the command line names.
kestrel::UserStreamDataSources BrowserExtraStreamSources() {
  kestrel::UserStreamDataSources sources;
  for (SnapshotStreamSource::Producer produce :
       {&stability_report::ProduceStabilityReportStream, &lantern_asan::ProduceLanternAsanStream}) {
    sources.push_back(std::make_unique<SnapshotStreamSource>(produce));
  }
  return sources;
}

}  // namespace

int RunCrashHandlerRoad(const base::CommandLine& command_line) {
  // Without a database there is nowhere to store a report of the handler's own
  // crash, and the handler itself will refuse to start ("--help" included).
  if (!command_line.GetSwitchValuePath("database").empty()) {
    crash_reporter::SetupFallbackCrashHandling(
        command_line, GetPrefetchArgument(kPrefetchKindFallbackCrashHandler));
  }
  std::unique_ptr<ExitCodeWatcher> watcher;
  if (!command_line.HasSwitch("no-periodic-tasks") &&
      command_line.HasSwitch("initial-client-data")) {
    kestrel::InitialClientData client_data;
    if (client_data.InitializeFromString(command_line.GetSwitchValueASCII("initial-client-data"))) {
      HANDLE duplicate = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), client_data.client_process(),
                            ::GetCurrentProcess(), &duplicate, PROCESS_QUERY_INFORMATION, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
        watcher = std::make_unique<ExitCodeWatcher>();
        if (watcher->Initialize(base::win::ScopedHandle(duplicate))) watcher->StartWatching();
      }
    }
  }
  const int status =
      kestrel::RunAsKestrelHandler(command_line, command_line.GetSwitchValuePath("user-data-dir"),
                                   "type", "user-data-dir", BrowserExtraStreamSources());
  // A failed handler must not wait for the browser to end.
  if (status != 0 && watcher) watcher->StopWatching();
  watcher.reset();
  return status;
}

int RunFallbackHandlerRoad(const base::CommandLine& command_line) {
  // Without its own path the handler still writes the dump, under the
  // default product details.
  const std::wstring exe_file = base::win::GetModulePath(nullptr);
  if (exe_file.empty()) PLOG(ERROR) << "GetModuleFileName";
  const InstallDetails& install = InstallDetails::Get();
  const crash_reporter::ExecutableVersionDetails details =
      crash_reporter::GetExecutableVersionDetails(exe_file, install.channel(),
                                                  install.is_extended_stable_channel());
  return crash_reporter::RunAsFallbackCrashHandler(
      command_line, base::WideToUTF8(details.product_name), base::WideToUTF8(details.version),
      base::WideToUTF8(details.channel_name));
}

}  // namespace app
