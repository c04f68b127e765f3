/*
 * Patches a system-call stub in the child so that calls land in an interceptor. Setup reads the
 * stub from the child, checks that its form is known, copies it to the thunk, and only then
 * overwrites the start of the stub with a jump. In that order, a failure before the patch leaves
 * the stub as it was.
 */
#include "sandbox/win/src/broker/service_resolver.h"

#include <span>

#include "base/logging.h"
#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "sandbox/win/src/common/interception_layout.h"

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

void* ChildAddress(uint64_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

ServiceResolver::ServiceResolver(HANDLE child, HMODULE ntdll)
    : child_(child),
      ntdll_(ntdll),
      accept_wine_stub_(base::win::platform_gaps::IsWineNtdll(ntdll)) {}

NTSTATUS ServiceResolver::Setup(const char* function, uint64_t interceptor, uint64_t thunk,
                                size_t thunk_size) {
  const FARPROC stub_address = ::GetProcAddress(ntdll_, function);
  // A name that ntdll does not export ends the process instead of returning a status.
  CHECK(stub_address);
  const uint64_t stub = reinterpret_cast<uintptr_t>(stub_address);
  if (thunk_size < kStubSaveSize) return kStatusBufferTooSmall;

  uint8_t saved[kStubSaveSize] = {};
  SIZE_T done = 0;
  // A short read counts as a failure, since a partial stub can be neither matched nor run.
  if (!::ReadProcessMemory(child_, ChildAddress(stub), saved, sizeof(saved), &done) ||
      done != sizeof(saved)) {
    return kStatusUnsuccessful;
  }
  if (MatchStubForm(std::span<const uint8_t, kStubSaveSize>(saved), accept_wine_stub_) ==
      StubForm::kUnknown) {
    return kStatusObjectNameCollision;
  }
  if (!::WriteProcessMemory(child_, ChildAddress(thunk), saved, sizeof(saved), &done) ||
      done != sizeof(saved)) {
    return kStatusUnsuccessful;
  }

  uint8_t patch[kStubPatchSize];
  BuildStubPatch(interceptor, patch);
  DWORD old_protection = 0;
  // Copy-on-write gives the child a private copy of the page, so ntdll in other processes is not
  // changed.
  if (!::VirtualProtectEx(child_, ChildAddress(stub), sizeof(patch), PAGE_WRITECOPY,
                          &old_protection)) {
    return kStatusUnsuccessful;
  }
  const BOOL written =
      ::WriteProcessMemory(child_, ChildAddress(stub), patch, sizeof(patch), &done);
  DWORD ignored = 0;
  // The protection is put back even if the write failed, and both results are checked afterwards.
  const BOOL restored =
      ::VirtualProtectEx(child_, ChildAddress(stub), sizeof(patch), old_protection, &ignored);
  if (!written || done != sizeof(patch) || !restored) return kStatusUnsuccessful;
  return 0;
}

}  // namespace sandbox
