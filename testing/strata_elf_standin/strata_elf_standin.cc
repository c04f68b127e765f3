// STAND-IN for the browser's early library strata_elf.dll, which is not part
// of this project. It exports the five functions orvane-browser imports, with
// behaviour that tests can steer through the environment:
//   ORVANE_STANDIN_INSTALL_SUFFIX     install-mode suffix (default empty)
//   ORVANE_STANDIN_CHANNEL            channel name (default empty)
//   ORVANE_STANDIN_EXTENDED_STABLE    "1" sets the extended-stable flag
//   ORVANE_STANDIN_EXTENSION_POINTS   "1": IsExtensionPointDisableSet is true
//   ORVANE_STANDIN_ELF_LOG            file to which each call appends its name
//   ORVANE_STANDIN_ELF_CRASH_DATABASE in the browser process, the crash
//     reporting signal starts a crash handler (the executable itself) with
//     this report database, and leaves its pipe's name to children in
//     ORVANE_STANDIN_KESTREL_PIPE; the trace gets "StartHandler ok|failed"
//   ORVANE_STANDIN_ELF_CRASH_URL      the handler's upload address
//   ORVANE_STANDIN_ELF_CRASH_CONSENT  "1": the user agreed to uploads (the
//     database's setting is turned on before the handler starts)
#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/win/module_path.h"
#include "base/win/scoped_local_alloc.h"
#include "kestrel/client/kestrel_client.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/settings.h"
#include "kestrel/util/settings_record.h"
#include "testing/standin_support.h"

namespace {

// Layouts as orvane-browser reads them; other bytes are zero.
struct InstallMode {
  uint8_t unread[24];
  const wchar_t* install_suffix;
};
static_assert(offsetof(InstallMode, install_suffix) == 24);

struct InstallDetailsPayload {
  uint8_t unread0[16];
  const InstallMode* mode;
  const wchar_t* channel;
  size_t channel_length;
  uint8_t unread1[73 - 40];
  uint8_t is_extended_stable;
  uint8_t unread2[6];
};
static_assert(offsetof(InstallDetailsPayload, channel) == 24);
static_assert(offsetof(InstallDetailsPayload, channel_length) == 32);
static_assert(offsetof(InstallDetailsPayload, is_extended_stable) == 73);

using standin::Env;

void Record(const char* call) { standin::AppendTraceLine(L"ORVANE_STANDIN_ELF_LOG", call); }

bool IsBrowserProcessForStandIn();

bool ComputeIsBrowserProcess() {
  int count = 0;
  const base::win::ScopedLocalAlloc<wchar_t**> args(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  bool has_type = false;
  for (int i = 1; args.is_valid() && i < count; ++i) {
    std::wstring arg(args.Get()[i]);
    if (arg == L"--") break;
    for (const wchar_t* prefix : {L"--type=", L"-type=", L"/type="}) {
      if (_wcsnicmp(arg.c_str(), prefix, wcslen(prefix)) == 0) has_type = true;
    }
  }
  return !has_type;
}

// What the browser records when the user agrees to send reports: the
// settings record's uploads bit, in a database made if need be.
bool RecordUploadConsent(const std::wstring& database) {
  {
    // The settings file is made on first use.
    const auto reports = kestrel::CrashReportDatabase::Initialize(database);
    base::UUID client_id;
    if (!reports || !reports->GetSettings()->GetClientID(&client_id)) return false;
  }
  const std::filesystem::path path = std::filesystem::path(database) / L"settings.dat";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  kestrel::SettingsRecord record;
  if (kestrel::ParseSettings(bytes, &record) != kestrel::SettingsParseResult::kValid) return false;
  record.options |= kestrel::kSettingsUploadsEnabled;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << kestrel::SerializeSettings(record);
  return static_cast<bool>(out);
}

// As the real early library does: one handler for the browser and its
// children, started before anything else can crash.
void StartCrashHandler() {
  const std::wstring database = Env(L"ORVANE_STANDIN_ELF_CRASH_DATABASE");
  if (database.empty() || !IsBrowserProcessForStandIn()) return;
  const std::wstring executable = base::win::GetModulePath(nullptr);
  if (executable.empty()) return;
  if (Env(L"ORVANE_STANDIN_ELF_CRASH_CONSENT") == L"1" && !RecordUploadConsent(database))
    Record("consent failed");
  std::string url;
  for (wchar_t c : Env(L"ORVANE_STANDIN_ELF_CRASH_URL")) url.push_back(static_cast<char>(c));
  // Lives as long as the process: the crash hooks belong to it. Unlike a real
  // installation, each report goes up at once.
  static auto* client = new kestrel::KestrelClient();
  const bool started = client->StartHandler(executable, database, {}, url,
                                            {{"prod", "Orvane_Browser"},
                                             {"ver", "156.0.8078.39"},
                                             {"plat", "Win64"},
                                             {"channel", "stand-in"}},
                                            {"--type=kestrel-handler", "--no-rate-limit"},
                                            /*restartable=*/false, /*asynchronous_start=*/false);
  if (started)
    ::SetEnvironmentVariableW(L"ORVANE_STANDIN_KESTREL_PIPE", client->pipe_name().c_str());
  Record(started ? "StartHandler ok" : "StartHandler failed");
}

bool IsBrowserProcessForStandIn() {
  static const bool is_browser = ComputeIsBrowserProcess();
  return is_browser;
}

}  // namespace

extern "C" {

__declspec(dllexport) const void* GetInstallDetailsPayload() {
  static const std::wstring* suffix = new std::wstring(Env(L"ORVANE_STANDIN_INSTALL_SUFFIX"));
  static const std::wstring* channel = new std::wstring(Env(L"ORVANE_STANDIN_CHANNEL"));
  static InstallMode* mode = [] {
    auto* m = new InstallMode{};
    m->install_suffix = suffix->c_str();
    return m;
  }();
  static InstallDetailsPayload* payload = [] {
    auto* p = new InstallDetailsPayload{};
    p->mode = mode;
    p->channel = channel->data();
    p->channel_length = channel->size();
    p->is_extended_stable = Env(L"ORVANE_STANDIN_EXTENDED_STABLE") == L"1";
    return p;
  }();
  Record("GetInstallDetailsPayload");
  return payload;
}

__declspec(dllexport) bool IsBrowserProcess() { return IsBrowserProcessForStandIn(); }

__declspec(dllexport) bool IsExtensionPointDisableSet() {
  return Env(L"ORVANE_STANDIN_EXTENSION_POINTS") == L"1";
}

__declspec(dllexport) void SignalStrataElf() { Record("SignalStrataElf"); }

__declspec(dllexport) void SignalInitializeCrashReporting() {
  Record("SignalInitializeCrashReporting");
  StartCrashHandler();
}

}  // extern "C"
