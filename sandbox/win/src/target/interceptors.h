// The child-side interceptors. Each takes the unpatched entry point as its
// first argument, then the arguments of the function it replaces. They run
// on any thread and while the loader runs, before this executable's imports
// are bound: they call ntdll only through the NT function table, the saved
// entry points and the stack.
#ifndef SANDBOX_WIN_SRC_TARGET_INTERCEPTORS_H_
#define SANDBOX_WIN_SRC_TARGET_INTERCEPTORS_H_

#include <windows.h>

#include <winternl.h>

#include "sandbox/win/src/target/wine_file_refusal.h"

namespace sandbox {

using NtMapViewOfSectionFunction = NTSTATUS(WINAPI*)(HANDLE section, HANDLE process, PVOID* base,
                                                     ULONG_PTR zero_bits, SIZE_T commit_size,
                                                     PLARGE_INTEGER offset, PSIZE_T view_size,
                                                     DWORD inherit, ULONG allocation_type,
                                                     ULONG protection);
using NtUnmapViewOfSectionFunction = NTSTATUS(WINAPI*)(HANDLE process, PVOID base);
using NtSetInformationThreadFunction = NTSTATUS(WINAPI*)(HANDLE thread, ULONG info_class,
                                                         PVOID info, ULONG length);
using NtOpenThreadTokenFunction = NTSTATUS(WINAPI*)(HANDLE thread, ACCESS_MASK access,
                                                    BOOLEAN open_as_self, PHANDLE token);
using NtOpenThreadTokenExFunction = NTSTATUS(WINAPI*)(HANDLE thread, ACCESS_MASK access,
                                                      BOOLEAN open_as_self, ULONG attributes,
                                                      PHANDLE token);
using NtOpenThreadFunction = NTSTATUS(WINAPI*)(PHANDLE thread, ACCESS_MASK access,
                                               POBJECT_ATTRIBUTES attributes, CLIENT_ID* client_id);
using NtOpenProcessFunction = NtOpenThreadFunction;
using NtOpenProcessTokenFunction = NTSTATUS(WINAPI*)(HANDLE process, ACCESS_MASK access,
                                                     PHANDLE token);
using NtOpenProcessTokenExFunction = NTSTATUS(WINAPI*)(HANDLE process, ACCESS_MASK access,
                                                       ULONG attributes, PHANDLE token);
using NtCreateFileFunction = NTSTATUS(WINAPI*)(PHANDLE file, ACCESS_MASK access,
                                               POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                                               PLARGE_INTEGER allocation_size,
                                               ULONG file_attributes, ULONG share,
                                               ULONG disposition, ULONG options, PVOID ea,
                                               ULONG ea_length);
using NtOpenFileFunction = NTSTATUS(WINAPI*)(PHANDLE file, ACCESS_MASK access,
                                             POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                                             ULONG share, ULONG options);
using NtQueryAttributesFileFunction = NTSTATUS(WINAPI*)(POBJECT_ATTRIBUTES attributes,
                                                        PVOID information);
using NtSetInformationFileFunction = NTSTATUS(WINAPI*)(HANDLE file, PIO_STATUS_BLOCK io,
                                                       PVOID information, ULONG length,
                                                       ULONG info_class);
using CreateThreadFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                             LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                             DWORD flags, LPDWORD thread_id);
using GdiDllInitializeFunction = BOOL(WINAPI*)(HANDLE dll, DWORD reason, LPVOID reserved);
using GetStockObjectFunction = HGDIOBJ(WINAPI*)(int object);
using RegisterClassWFunction = ATOM(WINAPI*)(const WNDCLASSW* window_class);
using NtCreateSectionFunction = NTSTATUS(WINAPI*)(PHANDLE section, ACCESS_MASK access,
                                                  POBJECT_ATTRIBUTES attributes,
                                                  PLARGE_INTEGER maximum_size, ULONG protection,
                                                  ULONG allocation_attributes, HANDLE file);

// Module mapping and unmapping, served by the child agent.
NTSTATUS TargetNtMapViewOfSection(NtMapViewOfSectionFunction original, HANDLE section,
                                  HANDLE process, PVOID* base, ULONG_PTR zero_bits,
                                  SIZE_T commit_size, PLARGE_INTEGER offset, PSIZE_T view_size,
                                  DWORD inherit, ULONG allocation_type, ULONG protection);
NTSTATUS TargetNtUnmapViewOfSection(NtUnmapViewOfSectionFunction original, HANDLE process,
                                    PVOID base);

// Threads, processes and tokens.
NTSTATUS TargetNtSetInformationThread(NtSetInformationThreadFunction original, HANDLE thread,
                                      ULONG info_class, PVOID info, ULONG length);
// Until the process has reverted to itself, a TRUE for open_as_self has no effect; access, thread
// and the returned status are those of the real call.
NTSTATUS TargetNtOpenThreadToken(NtOpenThreadTokenFunction original, HANDLE thread,
                                 ACCESS_MASK access, BOOLEAN open_as_self, PHANDLE token);
// Follows the same rule as the shorter form. Callers can reach either entry point, so a change to
// how open_as_self is treated belongs in both.
NTSTATUS TargetNtOpenThreadTokenEx(NtOpenThreadTokenExFunction original, HANDLE thread,
                                   ACCESS_MASK access, BOOLEAN open_as_self, ULONG attributes,
                                   PHANDLE token);
// After a failed direct open and once Init has been called, a thread can still be opened by id,
// provided the process field of client_id is null. The caller's own thread comes from a duplicate
// handle, others from the broker. If an argument does not qualify, the status of the direct
// attempt is returned.
NTSTATUS TargetNtOpenThread(NtOpenThreadFunction original, PHANDLE thread, ACCESS_MASK access,
                            POBJECT_ATTRIBUTES attributes, CLIENT_ID* client_id);
// Shares its function type with the thread version because the two signatures are identical. The
// one case it rescues is a process opening itself by its own id; opening another process ends with
// the direct status.
NTSTATUS TargetNtOpenProcess(NtOpenProcessFunction original, PHANDLE process, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES attributes, CLIENT_ID* client_id);
// The broker is asked after a direct failure if the process argument is the current-process
// pseudo-handle and Init has been called. The token pointer is probed before that, so a bad one
// returns the direct status.
NTSTATUS TargetNtOpenProcessToken(NtOpenProcessTokenFunction original, HANDLE process,
                                  ACCESS_MASK access, PHANDLE token);
// Passes the handle attributes on to the broker, the one difference from the shorter form; both
// must keep sending the same parameter list.
NTSTATUS TargetNtOpenProcessTokenEx(NtOpenProcessTokenExFunction original, HANDLE process,
                                    ACCESS_MASK access, ULONG attributes, PHANDLE token);
// Follows the Win32 convention: null means failure. When the broker has answered, the last error
// holds its code, ERROR_SUCCESS included. thread_id may be null, and the caller owns the returned
// handle in either path.
HANDLE TargetCreateThread(CreateThreadFunction original, LPSECURITY_ATTRIBUTES attributes,
                          SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                          DWORD flags, LPDWORD thread_id);

// Files.
NTSTATUS TargetNtCreateFile(NtCreateFileFunction original, PHANDLE file, ACCESS_MASK access,
                            POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                            PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share,
                            ULONG disposition, ULONG options, PVOID ea, ULONG ea_length);
// Of the failures, access denied alone can lead to the broker, and then only if a rule for the
// name says so. On brokered success both file and io are set; on a brokered refusal neither is.
NTSTATUS TargetNtOpenFile(NtOpenFileFunction original, PHANDLE file, ACCESS_MASK access,
                          POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io, ULONG share,
                          ULONG options);
// Takes a name, not a handle, and fills 40 bytes at information. The size is not an argument of
// the real call, so it is fixed by the interceptor and must match the structure.
NTSTATUS TargetNtQueryAttributesFile(NtQueryAttributesFileFunction original,
                                     POBJECT_ATTRIBUTES attributes, PVOID information);
// As above with a 56-byte record and a tag of its own, so the policy can hold separate rules for
// the two queries.
NTSTATUS TargetNtQueryFullAttributesFile(NtQueryAttributesFileFunction original,
                                         POBJECT_ATTRIBUTES attributes, PVOID information);
// Classes other than rename have no broker path. A rename that is denied is sent to the broker
// with a copy of the record, so information may be read-only, while io must be writable.
NTSTATUS TargetNtSetInformationFile(NtSetInformationFileFunction original, HANDLE file,
                                    PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                    ULONG info_class);

// A call that a lowered lockdown child under Wine is refused outright: it
// deletes or reveals a file by name, or changes the registry, and no
// brokered form of it exists.
template <typename... A>
NTSTATUS TargetRefusedOnceLowered(NTSTATUS(WINAPI* original)(A...), A... args) {
  // Evaluated on each call, so a function patched early passes through until the child is lowered
  // and is refused from then on. The parameter types are deduced from both original and args and
  // have to agree exactly. The value is the NTSTATUS for access denied, so it suits functions that
  // return an NTSTATUS.
  if (LoweredLockdownUnderWine()) return static_cast<NTSTATUS>(0xC0000022);
  return original(args...);
}

// Win32k lockdown and image sections.
BOOL TargetGdiDllInitialize(GdiDllInitializeFunction original, HANDLE dll, DWORD reason,
                            LPVOID reserved);
// Null for every index, which is also the real function's failure value, so callers see an
// ordinary failure and not a made-up handle.
HGDIOBJ TargetGetStockObject(GetStockObjectFunction original, int object);
// Reports success with the same atom, 1, for each class, so the atom does not tell classes apart.
ATOM TargetRegisterClassW(RegisterClassWFunction original, const WNDCLASSW* window_class);
// When a policy rule returns a constant for the file's name, the caller receives a duplicate of an
// existing section handle and no new section is created. In the other cases the result is that of
// the real call, with its arguments unchanged.
NTSTATUS TargetNtCreateSection(NtCreateSectionFunction original, PHANDLE section,
                               ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                               PLARGE_INTEGER maximum_size, ULONG protection,
                               ULONG allocation_attributes, HANDLE file);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_INTERCEPTORS_H_
