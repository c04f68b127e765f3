// The fallback crash handler process: dumps a crashed crash handler with the
// system's minidump writer into the report database and ends it.
#ifndef COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLER_WIN_H_
#define COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLER_WIN_H_

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/command_line.h"
#include "base/win/scoped_handle.h"

namespace crash_reporter {

// The exit code of a crash handler ended by its fallback handler.
constexpr unsigned int kFallbackCrashTerminationCode = 0xFFFF8001;

// Exit codes of the fallback handler.
enum FallbackHandlerExitCode : int {
  kFallbackHandlerSucceeded = 0,
  kFallbackHandlerBadCommandLine = 1,
  kFallbackHandlerDumpFailed = 2,
  kFallbackHandlerTerminateFailed = 3,
};

class FallbackCrashHandler {
 public:
  FallbackCrashHandler();
  FallbackCrashHandler(const FallbackCrashHandler&) = delete;
  FallbackCrashHandler& operator=(const FallbackCrashHandler&) = delete;
  ~FallbackCrashHandler();

  // Reads --process, --thread, --exception-pointers and --database.
  bool ParseCommandLine(const base::CommandLine& command_line);

  // Writes the dump and stores it as a new pending report.
  bool GenerateCrashDump(const std::string& product, const std::string& version,
                         const std::string& channel, const std::string& process_type);

  HANDLE process() const { return process_.Get(); }

 private:
  base::win::ScopedHandle process_;
  DWORD thread_id_ = 0;
  uint64_t exception_ptrs_ = 0;
  std::filesystem::path database_dir_;
};

int RunAsFallbackCrashHandler(const base::CommandLine& command_line, const std::string& product,
                              const std::string& version, const std::string& channel);

namespace internal {

// The crash keys of a fallback report; the memory keys only when read.
std::map<std::string, std::string> CollectCrashKeys(HANDLE process, const std::string& product,
                                                    const std::string& version,
                                                    const std::string& channel,
                                                    const std::string& process_type);

// The system writer's dump type for CHANNEL.
uint32_t MinidumpTypeForChannel(const std::string& channel);

}  // namespace internal

}  // namespace crash_reporter

#endif  // COMPONENTS_CRASH_CORE_APP_FALLBACK_CRASH_HANDLER_WIN_H_
