#include "base/process/memory.h"

#include <windows.h>

namespace base {
namespace {
volatile size_t g_oom_size = 0;
}  // namespace

size_t GetOomRequestedSize() { return g_oom_size; }

void TerminateBecauseOutOfMemory(size_t size) {
  g_oom_size = size;
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ULONG_PTR total_commit = ~ULONG_PTR{0};
  ULONG_PTR available_commit = ~ULONG_PTR{0};
  if (::GlobalMemoryStatusEx(&status)) {
    total_commit = static_cast<ULONG_PTR>(status.ullTotalPageFile);
    available_commit = static_cast<ULONG_PTR>(status.ullAvailPageFile);
  }
  const ULONG_PTR arguments[] = {size, total_commit, available_commit};
  ::RaiseException(kOomExceptionCode, EXCEPTION_NONCONTINUABLE, 3, arguments);
  ::TerminateProcess(::GetCurrentProcess(), kOomExceptionCode);
  __builtin_unreachable();
}

}  // namespace base
