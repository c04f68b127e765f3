// Starting a crash handler for this process and the in-process hooks that turn
// a crash into a request to that handler.
#ifndef KESTREL_CLIENT_KESTREL_CLIENT_H_
#define KESTREL_CLIENT_KESTREL_CLIENT_H_

#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace kestrel {

// The exit code of a crashed process that ended itself without a dump.
constexpr unsigned int kTerminationCodeCrashNoDump = 0xFFFF7001;

class KestrelClient {
 public:
  KestrelClient();
  KestrelClient(const KestrelClient&) = delete;
  KestrelClient& operator=(const KestrelClient&) = delete;
  ~KestrelClient();

  // Creates the pipe and the events, installs the crash hooks and starts
  // HANDLER for this process. Synchronously: whether the handler started and
  // answered a ping. Asynchronously: whether the start thread runs; a crash
  // meanwhile waits for the outcome. Once per process, never under the loader
  // lock. `restartable` is accepted and ignored.
  bool StartHandler(const std::filesystem::path& handler, const std::filesystem::path& database,
                    const std::filesystem::path& metrics_dir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronous_start,
                    const std::vector<std::filesystem::path>& attachments = {},
                    const std::vector<HANDLE>& handles_to_inherit = {});

  // Registers this process with a handler that another process started and
  // installs the crash hooks. Whether the handler accepted the registration.
  // Once per process, instead of StartHandler.
  bool SetHandlerIPCPipe(const std::wstring& pipe_name);

  const std::wstring& pipe_name() const { return ipc_pipe_; }

  // Waits for an asynchronous start to end; whether it succeeded.
  bool WaitForHandlerStart(DWORD timeout_ms);

 private:
  class VectoredHandlerRegistration {
   public:
    VectoredHandlerRegistration() = default;
    VectoredHandlerRegistration(const VectoredHandlerRegistration&) = delete;
    VectoredHandlerRegistration& operator=(const VectoredHandlerRegistration&) = delete;
    ~VectoredHandlerRegistration() { Reset(nullptr); }
    void Reset(void* registration);

   private:
    void* registration_ = nullptr;
  };

  std::wstring ipc_pipe_;
  base::win::ScopedHandle handler_start_thread_;
  VectoredHandlerRegistration vectored_handler_;
};

// Appends ARGUMENT so that the system's argument splitter yields it back
// unchanged.
void AppendCommandLineArgument(const std::wstring& argument, std::wstring* command_line);

namespace internal {

// Null when the system is to find the program from the command line (a
// rundll32.exe handler), else the handler path.
const wchar_t* HandlerApplicationName(const std::wstring& handler);

// "--NAME=VALUE".
std::wstring FormatArgumentString(const std::string& name, const std::wstring& value);

enum class HandlerStartupState : int { kNotReady = 0, kSucceeded = 1, kFailed = 2 };
HandlerStartupState GetHandlerStartupStateForTesting();

// How long a crash waits for the handler to end the process (60 s).
void SetCrashResponseTimeoutForTesting(DWORD timeout_ms);
// Runs at the start of the handler start, on the thread that runs it.
void SetHandlerStartHookForTesting(void (*hook)());

}  // namespace internal

}  // namespace kestrel

#endif  // KESTREL_CLIENT_KESTREL_CLIENT_H_
