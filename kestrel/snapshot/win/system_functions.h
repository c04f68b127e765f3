// System functions the reader looks up at run time: once each, thread-safely,
// remembering a missing one as null for the life of the process.
#ifndef KESTREL_SNAPSHOT_WIN_SYSTEM_FUNCTIONS_H_
#define KESTREL_SNAPSHOT_WIN_SYSTEM_FUNCTIONS_H_

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>

namespace kestrel {

using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtQuerySystemInformationFunction = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using NtQueryInformationThreadFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtOpenThreadFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, CLIENT_ID*);
using NtSuspendProcessFunction = NTSTATUS(NTAPI*)(HANDLE);
using NtResumeProcessFunction = NTSTATUS(NTAPI*)(HANDLE);
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
using InitializeContext2Function = BOOL(WINAPI*)(PVOID, DWORD, PCONTEXT*, PDWORD, ULONG64);
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
using GetEnabledXStateFeaturesFunction = DWORD64(WINAPI*)();
using LocateXStateFeatureFunction = PVOID(WINAPI*)(PCONTEXT, DWORD, PDWORD);
using RtlGetUnloadEventTraceExFunction = VOID(NTAPI*)(PULONG*, PULONG*, PVOID*);

NtQueryInformationProcessFunction GetNtQueryInformationProcess();
NtQuerySystemInformationFunction GetNtQuerySystemInformation();
NtQueryInformationThreadFunction GetNtQueryInformationThread();
NtQueryObjectFunction GetNtQueryObject();
NtOpenThreadFunction GetNtOpenThread();
NtSuspendProcessFunction GetNtSuspendProcess();
NtResumeProcessFunction GetNtResumeProcess();
IsWow64ProcessFunction GetIsWow64Process();
InitializeContext2Function GetInitializeContext2();
GetThreadDescriptionFunction GetGetThreadDescription();
LocateXStateFeatureFunction GetLocateXStateFeature();
RtlGetUnloadEventTraceExFunction GetRtlGetUnloadEventTraceEx();

// The extended-state features the system enables (asked once; none when the
// call is missing). Tests replace the answer to reach paths Wine lacks.
uint64_t EnabledXStateFeatures();
// True when every bit of `features` is enabled.
bool IsXStateFeatureEnabled(uint64_t features);
// Replaces the answer of EnabledXStateFeatures until reset with nullptr.
void SetEnabledXStateFeaturesForTesting(const uint64_t* features);

// Replaces LocateXStateFeature until reset with nullptr: Wine has no shadow stack to locate.
void SetLocateXStateFeatureForTesting(LocateXStateFeatureFunction function);

// ": <ntdll's text for the status> (0x%08lx)".
std::string NtStatusSuffix(NTSTATUS status);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_SYSTEM_FUNCTIONS_H_
