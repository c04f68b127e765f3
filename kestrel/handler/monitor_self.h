// `--monitor-self`: a second crash handler that watches this one.
#ifndef KESTREL_HANDLER_MONITOR_SELF_H_
#define KESTREL_HANDLER_MONITOR_SELF_H_

#include <string>
#include <vector>

#include "kestrel/handler/handler_options.h"

namespace kestrel {

// The monitor's own arguments, from this handler's options.
std::vector<std::string> MonitorSelfArguments(const Options& options);

// Starts the monitor for this process; on success calls REINSTALL_FILTER so
// that the handler's own filter sits on top of the monitor's hook again.
// Problems are logged and never stop the handler.
void MonitorSelf(const Options& options, void (*reinstall_filter)());

}  // namespace kestrel

#endif  // KESTREL_HANDLER_MONITOR_SELF_H_
