/*
 * Creates an AppContainer token through kernelbase's function when it is exported, and through
 * ntdll's NtCreateLowBoxToken otherwise. Both routes write to a local handle and meet at one null
 * check, so the caller's RESULT is touched only once a token really exists. The caller then owns
 * that handle.
 */
#include "base/win/platform_gaps/app_container_token.h"

#include <winternl.h>

namespace base::win::platform_gaps {
namespace {

using CreateAppContainerTokenFunction = BOOL(WINAPI*)(HANDLE, SECURITY_CAPABILITIES*, HANDLE*);
using NtCreateLowBoxTokenFunction = NTSTATUS(NTAPI*)(HANDLE*, HANDLE, ACCESS_MASK,
                                                     OBJECT_ATTRIBUTES*, PSID, ULONG,
                                                     SID_AND_ATTRIBUTES*, ULONG, HANDLE*);

template <typename Function>
Function Resolve(const wchar_t* module, const char* name) {
  // Takes no reference on the module, so it must already be loaded; kernelbase and ntdll stay
  // loaded in a Win32 process.
  HMODULE handle = ::GetModuleHandleW(module);
  if (!handle) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(handle, name)));
}

}  // namespace

BOOL CreateAppContainerToken(HANDLE token, SECURITY_CAPABILITIES* capabilities, HANDLE* result) {
  static const auto system_function =
      Resolve<CreateAppContainerTokenFunction>(L"kernelbase.dll", "CreateAppContainerToken");
  HANDLE created = nullptr;
  if (system_function) {
    // The last error is left as the system function set it.
    if (!system_function(token, capabilities, &created)) return FALSE;
  } else {
    static const auto native =
        Resolve<NtCreateLowBoxTokenFunction>(L"ntdll.dll", "NtCreateLowBoxToken");
    if (!native) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return FALSE;
    }
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    const NTSTATUS status =
        native(&created, token, TOKEN_ALL_ACCESS, &attributes, capabilities->AppContainerSid,
               capabilities->CapabilityCount, capabilities->Capabilities, 0, nullptr);
    // Native calls return a status and do not set the last error, so it is translated for callers
    // that use GetLastError().
    if (status < 0) {
      ::SetLastError(::RtlNtStatusToDosError(status));
      return FALSE;
    }
  }
  if (!created) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *result = created;
  return TRUE;
}

}  // namespace base::win::platform_gaps
