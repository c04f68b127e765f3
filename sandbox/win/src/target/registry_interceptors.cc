/*
 * Gates the registry open and create calls of the child while LoweredLockdownUnderWine() holds;
 * otherwise every call goes to the original function unchanged. The open variants share one path:
 * ReadOnlyAccess refuses a writing mask or narrows the local copy, and the original then runs with
 * that mask. Create differs, because it could make a key, so it is turned into an open through the
 * saved NtOpenKeyEx entry point.
 */
#include "sandbox/win/src/target/registry_interceptors.h"

#include "sandbox/win/src/common/interceptor_entry_points.h"
#include "sandbox/win/src/target/interceptor_memory.h"
#include "sandbox/win/src/target/wine_file_refusal.h"

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
// One of these bits is enough for a refusal. The generic rights are listed because the system
// turns them into specific write rights only after this check.
constexpr ACCESS_MASK kKeyWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                                        DELETE | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY |
                                        GENERIC_WRITE | GENERIC_ALL;
// The only create option carried over to the substituted open; others, such as
// REG_OPTION_VOLATILE, describe a new key and are dropped.
constexpr ULONG kOpenKeyOptions = REG_OPTION_OPEN_LINK;

// The access a lowered child may open a key with, or false for none: no
// right that writes, and "as much as allowed" only as much as reading.
bool ReadOnlyAccess(ACCESS_MASK* access) {
  // Tested before any narrowing, so a refused mask stays as it was: KEY_READ | KEY_SET_VALUE is
  // 0x2001B and fails on bit 0x2.
  if (*access & kKeyWriteRights) return false;
  // Swaps one bit and keeps the others: MAXIMUM_ALLOWED | KEY_WOW64_64KEY, 0x02000100, becomes
  // 0x00020119.
  if (*access & MAXIMUM_ALLOWED) *access = (*access & ~MAXIMUM_ALLOWED) | KEY_READ;
  return true;
}

}  // namespace

NTSTATUS TargetNtOpenKey(NtOpenKeyFunction original, PHANDLE key, ACCESS_MASK access,
                         const OBJECT_ATTRIBUTES* attributes) {
  // The order matters: ReadOnlyAccess edits the mask, so it must not run for a child that is not
  // restricted.
  if (LoweredLockdownUnderWine() && !ReadOnlyAccess(&access)) return kStatusAccessDenied;
  return original(key, access, attributes);
}

NTSTATUS TargetNtOpenKeyEx(NtOpenKeyExFunction original, PHANDLE key, ACCESS_MASK access,
                           const OBJECT_ATTRIBUTES* attributes, ULONG options) {
  if (LoweredLockdownUnderWine() && !ReadOnlyAccess(&access)) return kStatusAccessDenied;
  return original(key, access, attributes, options);
}

NTSTATUS TargetNtOpenKeyTransacted(NtOpenKeyTransactedFunction original, PHANDLE key,
                                   ACCESS_MASK access, const OBJECT_ATTRIBUTES* attributes,
                                   HANDLE transaction) {
  if (LoweredLockdownUnderWine() && !ReadOnlyAccess(&access)) return kStatusAccessDenied;
  return original(key, access, attributes, transaction);
}

NTSTATUS TargetNtOpenKeyTransactedEx(NtOpenKeyTransactedExFunction original, PHANDLE key,
                                     ACCESS_MASK access, const OBJECT_ATTRIBUTES* attributes,
                                     ULONG options, HANDLE transaction) {
  if (LoweredLockdownUnderWine() && !ReadOnlyAccess(&access)) return kStatusAccessDenied;
  return original(key, access, attributes, options, transaction);
}

NTSTATUS TargetNtCreateKey(NtCreateKeyFunction original, PHANDLE key, ACCESS_MASK access,
                           const OBJECT_ATTRIBUTES* attributes, ULONG title_index,
                           const UNICODE_STRING* key_class, ULONG options, PULONG disposition) {
  if (!LoweredLockdownUnderWine()) {
    return original(key, access, attributes, title_index, key_class, options, disposition);
  }
  // A link is refused even with a reading mask, since creating one is itself a change to the
  // registry.
  if (!ReadOnlyAccess(&access) || (options & REG_OPTION_CREATE_LINK)) return kStatusAccessDenied;
  // The create would make a missing key: only an open may go to the system.
  const auto open =
      reinterpret_cast<NtOpenKeyExFunction>(static_cast<uintptr_t>(SavedEntryPoint(kOpenKeyExId)));
  // Without the saved entry point there is no way to open without creating, so the call is denied
  // rather than handed to the original.
  if (!open) return kStatusAccessDenied;
  const NTSTATUS status = open(key, access, attributes, options & kOpenKeyOptions);
  // Absence is reported as a denied create; other failures reach the caller unchanged.
  if (status == kStatusObjectNameNotFound) return kStatusAccessDenied;
  // NTSTATUS values of zero and above are successes. The caller may pass no disposition, and the
  // pointer is checked before the write because the open itself never sees it.
  if (status >= 0 && disposition && Writable(disposition, sizeof(*disposition))) {
    *disposition = REG_OPENED_EXISTING_KEY;
  }
  return status;
}

}  // namespace sandbox
