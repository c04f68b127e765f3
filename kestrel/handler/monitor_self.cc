/*
 * Starts a second handler process whose command line follows from this handler's options.
 * MonitorSelf first rules out the cases it cannot serve, then starts the client with the list from
 * MonitorSelfArguments, and calls back to the handler only once that has succeeded.
 */
#include "kestrel/handler/monitor_self.h"

#include <windows.h>

#include <algorithm>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/module_path.h"
#include "kestrel/client/kestrel_client.h"

namespace kestrel {

std::vector<std::string> MonitorSelfArguments(const Options& options) {
  // The caller's own arguments come first and the derived ones are appended. An option that is on
  // adds nothing, since only the "--no-" forms are passed.
  std::vector<std::string> arguments = options.monitor_self_arguments;
  if (!options.identify_client_via_url) arguments.push_back("--no-identify-client-via-url");
  arguments.push_back("--no-periodic-tasks");
  if (!options.rate_limit) arguments.push_back("--no-rate-limit");
  if (!options.upload_gzip) arguments.push_back("--no-upload-gzip");
  for (const auto& [key, value] : options.monitor_self_annotations) {
    arguments.push_back(
        base::StringPrintf("--monitor-self-annotation=%s=%s", key.c_str(), value.c_str()));
  }
  return arguments;
}

void MonitorSelf(const Options& options, void (*reinstall_filter)()) {
  const std::wstring exe = base::win::GetModulePath(nullptr);
  if (exe.empty()) {
    PLOG(ERROR) << "GetModuleFileName";
    return;
  }
  // Handing the flag on would have the monitor start a monitor of its own, and so on without end.
  // Only an argument with exactly this text is caught.
  if (std::find(options.monitor_self_arguments.begin(), options.monitor_self_arguments.end(),
                "--monitor-self") != options.monitor_self_arguments.end()) {
    LOG(WARNING) << "--monitor-self-argument=--monitor-self is not supported";
    return;
  }
  // Lives as long as the process: the monitor's hooks belong to it.
  static KestrelClient* client = new KestrelClient();
  // Only one handler may write the metrics file.
  if (!client->StartHandler(exe, options.database, std::filesystem::path(), options.url,
                            options.annotations, MonitorSelfArguments(options),
                            /*restartable=*/true, /*asynchronous_start=*/false)) {
    return;
  }
  // Has to come after StartHandler, which installs the hook that this call puts the handler's
  // filter on top of.
  reinstall_filter();
}

}  // namespace kestrel
