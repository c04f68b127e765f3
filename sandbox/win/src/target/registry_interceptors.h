// The registry opens of a lowered lockdown child under Wine: read access
// only, and nothing created (see wine_file_refusal.h). Loader-time code, as
// the other interceptors.
#ifndef SANDBOX_WIN_SRC_TARGET_REGISTRY_INTERCEPTORS_H_
#define SANDBOX_WIN_SRC_TARGET_REGISTRY_INTERCEPTORS_H_

#include <windows.h>

#include <winternl.h>

namespace sandbox {

using NtOpenKeyFunction = NTSTATUS(WINAPI*)(PHANDLE key, ACCESS_MASK access,
                                            const OBJECT_ATTRIBUTES* attributes);
using NtOpenKeyExFunction = NTSTATUS(WINAPI*)(PHANDLE key, ACCESS_MASK access,
                                              const OBJECT_ATTRIBUTES* attributes, ULONG options);
using NtOpenKeyTransactedFunction = NTSTATUS(WINAPI*)(PHANDLE key, ACCESS_MASK access,
                                                      const OBJECT_ATTRIBUTES* attributes,
                                                      HANDLE transaction);
using NtOpenKeyTransactedExFunction = NTSTATUS(WINAPI*)(PHANDLE key, ACCESS_MASK access,
                                                        const OBJECT_ATTRIBUTES* attributes,
                                                        ULONG options, HANDLE transaction);
using NtCreateKeyFunction = NTSTATUS(WINAPI*)(PHANDLE key, ACCESS_MASK access,
                                              const OBJECT_ATTRIBUTES* attributes,
                                              ULONG title_index, const UNICODE_STRING* key_class,
                                              ULONG options, PULONG disposition);

// When the restriction applies, a mask with any writing right returns access denied without
// calling ORIGINAL, so KEY is not written. ACCESS is taken by value: narrowing it never shows in
// the caller's own variable.
NTSTATUS TargetNtOpenKey(NtOpenKeyFunction original, PHANDLE key, ACCESS_MASK access,
                         const OBJECT_ATTRIBUTES* attributes);
// Decides on ACCESS alone. OPTIONS reaches ORIGINAL unchanged, unlike in TargetNtCreateKey, which
// masks its options before opening.
NTSTATUS TargetNtOpenKeyEx(NtOpenKeyExFunction original, PHANDLE key, ACCESS_MASK access,
                           const OBJECT_ATTRIBUTES* attributes, ULONG options);
// A transaction does not soften the rule: a writing mask is refused even though the change could
// still be rolled back. For a reading mask the TRANSACTION handle is passed on without being
// examined, so a bad one is reported by ORIGINAL.
NTSTATUS TargetNtOpenKeyTransacted(NtOpenKeyTransactedFunction original, PHANDLE key,
                                   ACCESS_MASK access, const OBJECT_ATTRIBUTES* attributes,
                                   HANDLE transaction);
// Takes both extras, with OPTIONS ahead of TRANSACTION. Keep that order in step with
// NtOpenKeyTransactedExFunction, through which the call is forwarded.
NTSTATUS TargetNtOpenKeyTransactedEx(NtOpenKeyTransactedExFunction original, PHANDLE key,
                                     ACCESS_MASK access, const OBJECT_ATTRIBUTES* attributes,
                                     ULONG options, HANDLE transaction);
// An existing key is opened for reading instead; a missing one is refused.
NTSTATUS TargetNtCreateKey(NtCreateKeyFunction original, PHANDLE key, ACCESS_MASK access,
                           const OBJECT_ATTRIBUTES* attributes, ULONG title_index,
                           const UNICODE_STRING* key_class, ULONG options, PULONG disposition);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_REGISTRY_INTERCEPTORS_H_
