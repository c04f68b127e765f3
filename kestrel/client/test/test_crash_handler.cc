// A crash handler for the client's tests: the real pipe server with a
// delegate that records what it found in the crashed client instead of
// writing a dump.
//   --record-command-line=PATH  writes this process's command line (UTF-8)
//   --report=PATH               the delegate writes "CODE THREAD" (hex, decimal)
//   --exit-on-dump              the delegate ends this handler instead
//   --handle-check=PATH,A,B     writes "inherited" or "leaked" or "missing" to
//                               PATH: A is a signalled event that must be here,
//                               B one that must not
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/command_line.h"
#include "base/strings/string_util.h"
#include "kestrel/client/test/test_crash_handler.h"
#include "kestrel/handler/exception_handler_server.h"
#include "kestrel/util/initial_client_data.h"

namespace {

bool WriteFile(const std::wstring& path, const std::string& text) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return false;
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && written;
}

template <typename T>
bool ReadRemote(HANDLE process, uint64_t address, T* value) {
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, reinterpret_cast<void*>(address), value, sizeof(*value),
                             &read) &&
         read == sizeof(*value);
}

class RecordingDelegate final : public kestrel::ExceptionHandlerServer::Delegate {
 public:
  RecordingDelegate(std::wstring report, bool exit_on_dump)
      : report_(std::move(report)), exit_on_dump_(exit_on_dump) {}

  void ExceptionHandlerServerStarted() override {}

  unsigned int ExceptionHandlerServerException(HANDLE process,
                                               kestrel::WinVMAddress exception_information,
                                               kestrel::WinVMAddress) override {
    if (exit_on_dump_) ::ExitProcess(0);
    kestrel::ExceptionInformation information = {};
    EXCEPTION_POINTERS pointers = {};
    EXCEPTION_RECORD record = {};
    std::string text = "unreadable";
    if (ReadRemote(process, exception_information, &information) &&
        ReadRemote(process, information.exception_pointers, &pointers) &&
        ReadRemote(process, reinterpret_cast<uint64_t>(pointers.ExceptionRecord), &record)) {
      text = base::StringPrintf("%08lx %u", record.ExceptionCode, information.thread_id);
    }
    if (!report_.empty()) WriteFile(report_, text);
    return kestrel_test::kTestHandlerExitCode;
  }

 private:
  const std::wstring report_;
  const bool exit_on_dump_;
};

}  // namespace

int wmain() {
  const base::CommandLine command_line = base::CommandLine::FromString(::GetCommandLineW());
  const std::wstring record = command_line.GetSwitchValueNative("record-command-line");
  if (!record.empty() && !WriteFile(record, base::WideToUTF8(::GetCommandLineW()))) return 2;

  const std::string handle_check = command_line.GetSwitchValueASCII("handle-check");
  if (!handle_check.empty()) {
    const size_t second = handle_check.rfind(',');
    const size_t first = handle_check.rfind(',', second - 1);
    auto signalled = [](const std::string& value) {
      const HANDLE handle = reinterpret_cast<HANDLE>(std::stoull(value));
      return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    };
    const bool present = signalled(handle_check.substr(first + 1, second - first - 1));
    const bool leaked = signalled(handle_check.substr(second + 1));
    const std::string verdict = !present ? "missing" : leaked ? "leaked" : "inherited";
    if (!WriteFile(base::UTF8ToWide(handle_check.substr(0, first)), verdict)) return 2;
  }

  kestrel::InitialClientData data;
  if (!data.InitializeFromString(command_line.GetSwitchValueASCII("initial-client-data"))) return 3;
  RecordingDelegate delegate(command_line.GetSwitchValueNative("report"),
                             command_line.HasSwitch("exit-on-dump"));
  kestrel::ExceptionHandlerServer server(false);
  if (!server.InitializeWithInheritedDataForInitialClient(data, &delegate)) return 4;
  return server.Run(&delegate) ? 0 : 5;
}
