// STAND-IN for the browser's main library strata.dll (and, under the name
// strata_renderer.dll, a child module), which are not part of this project.
// Its entry point reports what it was handed and returns a chosen code:
//   ORVANE_STANDIN_STRATA_EXIT_CODE  decimal exit code (default 0)
//   ORVANE_STANDIN_STRATA_LOG        file to which each call appends one line:
//     "<entry> cwd=<dir> broker=<0|1> target=<0|1> ticks=<0|1> preread=<0|1>"
//   where ticks and preread say whether those tick counts were non-zero.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sandbox/win/src/sandbox_interfaces.h"
#include "testing/standin_support.h"

namespace {

using standin::Env;

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

void Record(const std::string& line) {
  standin::AppendTraceLine(L"ORVANE_STANDIN_STRATA_LOG", line);
}

int Run(const char* entry, sandbox::SandboxInterfaces* sandbox, int64_t exe_entry_ticks,
        int64_t preread_begin, int64_t preread_end) {
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  Record(std::string(entry) + " cwd=" + Narrow(cwd) +
         " broker=" + (sandbox && sandbox->broker_services ? "1" : "0") +
         " target=" + (sandbox && sandbox->target_services ? "1" : "0") +
         " ticks=" + (exe_entry_ticks > 0 ? "1" : "0") +
         " preread=" + (preread_begin > 0 && preread_end >= preread_begin ? "1" : "0"));
  return std::wcstol(Env(L"ORVANE_STANDIN_STRATA_EXIT_CODE").c_str(), nullptr, 10);
}

}  // namespace

extern "C" {

__declspec(dllexport) int StrataMain(HINSTANCE, sandbox::SandboxInterfaces* sandbox,
                                     int64_t exe_entry_ticks, int64_t preread_begin,
                                     int64_t preread_end) {
  return Run("StrataMain", sandbox, exe_entry_ticks, preread_begin, preread_end);
}

__declspec(dllexport) int StrataRendererMain(HINSTANCE, sandbox::SandboxInterfaces* sandbox,
                                             int64_t exe_entry_ticks, int64_t preread_begin,
                                             int64_t preread_end) {
  return Run("StrataRendererMain", sandbox, exe_entry_ticks, preread_begin, preread_end);
}

}  // extern "C"
