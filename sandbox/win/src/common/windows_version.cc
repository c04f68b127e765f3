/*
 * Reports the test override while one is set, and otherwise the system's build, queried once and
 * then kept.
 */
#include "sandbox/win/src/common/windows_version.h"

#include <windows.h>
#include <winternl.h>

extern "C" NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace sandbox {

namespace {

// Zero cannot mean "no override", since it is the answer for systems before Windows 10.
constexpr uint32_t kNoOverride = UINT32_MAX;
uint32_t g_build_override = kNoOverride;

uint32_t QueryBuild() {
  RTL_OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // RtlGetVersion is not subject to the manifest-based version lie.
  if (RtlGetVersion(&info) != 0 || info.dwMajorVersion < 10) return 0;
  return info.dwBuildNumber;
}

}  // namespace

uint32_t GetWindowsBuild() {
  if (g_build_override != kNoOverride) return g_build_override;
  static const uint32_t build = QueryBuild();
  return build;
}

// Keeping the previous override lets nested scopes unwind, provided they end in reverse order.
ScopedWindowsBuildForTesting::ScopedWindowsBuildForTesting(uint32_t build)
    : previous_(g_build_override) {
  g_build_override = build;
}

ScopedWindowsBuildForTesting::~ScopedWindowsBuildForTesting() { g_build_override = previous_; }

}  // namespace sandbox
