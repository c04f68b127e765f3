#include "app/startup_hooks.h"

#include <windows.h>

#include <new>
#include <string_view>

#include "absl/base/internal/raw_logging.h"
#include "base/allocator/oom_reservation.h"
#include "base/logging.h"
#include "base/process/memory.h"

namespace app {
namespace {

using RuntimeNewHandler = int(__cdecl*)(size_t);

// operator new does not tell its size; with new mode 1 the runtime's malloc,
// which it calls first, reaches OnNoMemory with the size.
void OnStdNewFailure() { OnNoMemory(0); }

void AbseilAbortHook(const char* file, int line, const char*, const char* prefix_end,
                     const char* buf_end) {
  const std::string_view message(prefix_end, static_cast<size_t>(buf_end - prefix_end));
  logging::LogMessage(file, line, logging::LOGGING_FATAL).stream() << "NOTREACHED hit. " << message;
}

}  // namespace

int OnNoMemory(size_t size) {
  if (base::allocator::ReleaseReservation()) return 1;
  base::TerminateBecauseOutOfMemory(size);
}

void InstallOutOfMemoryHandler() {
  base::allocator::ReserveAddressSpaceForOom();
  std::set_new_handler(&OnStdNewFailure);
  // mingw's <new.h> declarations do not link; msvcrt exports them by their
  // decorated names.
  HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  if (!runtime) return;
  using SetNewHandler = RuntimeNewHandler(__cdecl*)(RuntimeNewHandler);
  using SetNewMode = int(__cdecl*)(int);
  auto set_handler = reinterpret_cast<SetNewHandler>(
      reinterpret_cast<void*>(::GetProcAddress(runtime, "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")));
  auto set_mode = reinterpret_cast<SetNewMode>(
      reinterpret_cast<void*>(::GetProcAddress(runtime, "?_set_new_mode@@YAHH@Z")));
  if (set_handler) set_handler(&OnNoMemory);
  if (set_mode) set_mode(1);
}

void InstallAbseilAbortHook() {
  // The hook slot accepts only its first value, so an earlier hook stays.
  absl::raw_logging_internal::RegisterAbortHook(&AbseilAbortHook);
}

}  // namespace app
