#include "app/delay_load_failure_support.h"

#include <cstring>

#include "base/logging.h"
#include "base/process/memory.h"

namespace app {
namespace {

bool g_is_browser_process = false;
thread_local bool t_tolerate_failures = false;

// Crash reports group by this location, so it must stay put.
constexpr int kFailureReportLine = 39;

}  // namespace

void DisableDelayLoadFailureHooksForMainExecutable() { g_is_browser_process = true; }

ScopedDelayLoadFailureTolerance::ScopedDelayLoadFailureTolerance()
    : previous_(t_tolerate_failures) {
  t_tolerate_failures = true;
}

ScopedDelayLoadFailureTolerance::~ScopedDelayLoadFailureTolerance() {
  t_tolerate_failures = previous_;
}

FARPROC WINAPI HandleDelayLoadFailure(unsigned, DelayLoadInfo* info) {
  if (g_is_browser_process) return nullptr;
  if (info->dwLastError == ERROR_COMMITMENT_LIMIT) base::TerminateBecauseOutOfMemory(0);
  if (t_tolerate_failures) return nullptr;

  // On this frame so that the crash dump's stack holds the library's name.
  char dll_name[256];
  const char* name = info->szDll ? info->szDll : "";
  std::strncpy(dll_name, name, sizeof(dll_name) - 1);
  dll_name[sizeof(dll_name) - 1] = '\0';
  asm volatile("" : : "r"(dll_name) : "memory");
  logging::LogMessage(__FILE__, kFailureReportLine, logging::LOGGING_FATAL).stream()
      << "NOTREACHED hit. ";
  __builtin_unreachable();
}

}  // namespace app

// C linkage comes from the declaration in <delayimp.h>.
PfnDliHook __pfnDliFailureHook2 = app::HandleDelayLoadFailure;
