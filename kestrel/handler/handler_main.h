// The crash handler process: from the browser executable's command line to
// the exception handler server, and the handler's own crash and shutdown
// hooks.
#ifndef KESTREL_HANDLER_HANDLER_MAIN_H_
#define KESTREL_HANDLER_HANDLER_MAIN_H_

#include <string>
#include <vector>

#include "base/command_line.h"
#include "kestrel/handler/user_stream_data_source.h"
#include "kestrel/handler/user_stream_region.h"

namespace kestrel {

enum class LifetimeMilestone : int {
  kStarted = 0,
  kExitedNormally = 1,
  kExitedEarly = 2,
  kFailed = 3,
  kTerminated = 4,
  kCrashed = 5,
};
inline constexpr int kLifetimeMilestoneCount = 6;

// Records kStarted always; of the ending milestones only the first.
void RecordLifetimeMilestone(LifetimeMilestone milestone);

// The handler's argument vector from the executable's command line: the
// type and user-data-dir switches and "/"-arguments removed, in UTF-8.
std::vector<std::string> HandlerArgumentsFromCommandLine(const base::CommandLine& command_line,
                                                         const std::string& process_type_switch,
                                                         const std::string& user_data_dir_switch);

// Takes every "--user-stream-region=" element after the program out of
// ARGUMENTS and maps the regions that are acceptable.
std::vector<UserStreamRegion> TakeUserStreamRegions(std::vector<std::string>* arguments);

// The regions named on the command line come first, then EXTRA_SOURCES.
int RunAsKestrelHandler(const base::CommandLine& command_line, const base::FilePath& user_data_dir,
                        const std::string& process_type_switch,
                        const std::string& user_data_dir_switch,
                        UserStreamDataSources extra_sources);

// ARGUMENTS holds the program first; the sources add streams to every dump.
int HandlerMain(std::vector<std::string> arguments, UserStreamDataSources user_stream_sources);

}  // namespace kestrel

#endif  // KESTREL_HANDLER_HANDLER_MAIN_H_
