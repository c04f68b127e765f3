#include "kestrel/snapshot/win/system_functions.h"

#include <atomic>

#include "base/strings/string_util.h"

namespace kestrel {

namespace {

FARPROC Lookup(const wchar_t* module, const char* name) {
  if (name[0] == ':' && name[1] == ':') name += 2;
  HMODULE handle = ::GetModuleHandleW(module);
  if (!handle) handle = ::LoadLibraryW(module);
  return handle ? ::GetProcAddress(handle, name) : nullptr;
}

template <typename Function>
Function LookupAs(const wchar_t* module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(Lookup(module, name)));
}

std::atomic<const uint64_t*> g_xstate_override{nullptr};
std::atomic<LocateXStateFeatureFunction> g_locate_override{nullptr};

}  // namespace

// Function-local statics give the one-time, thread-safe lookups.
#define KESTREL_LOOKUP(getter, type, module, name)             \
  type getter() {                                              \
    static const type function = LookupAs<type>(module, name); \
    return function;                                           \
  }

KESTREL_LOOKUP(GetNtQueryInformationProcess, NtQueryInformationProcessFunction, L"ntdll.dll",
               "NtQueryInformationProcess")
KESTREL_LOOKUP(GetNtQuerySystemInformation, NtQuerySystemInformationFunction, L"ntdll.dll",
               "NtQuerySystemInformation")
KESTREL_LOOKUP(GetNtQueryInformationThread, NtQueryInformationThreadFunction, L"ntdll.dll",
               "NtQueryInformationThread")
KESTREL_LOOKUP(GetNtQueryObject, NtQueryObjectFunction, L"ntdll.dll", "NtQueryObject")
KESTREL_LOOKUP(GetNtOpenThread, NtOpenThreadFunction, L"ntdll.dll", "NtOpenThread")
KESTREL_LOOKUP(GetNtSuspendProcess, NtSuspendProcessFunction, L"ntdll.dll", "NtSuspendProcess")
KESTREL_LOOKUP(GetNtResumeProcess, NtResumeProcessFunction, L"ntdll.dll", "NtResumeProcess")
KESTREL_LOOKUP(GetIsWow64Process, IsWow64ProcessFunction, L"kernel32.dll", "IsWow64Process")
KESTREL_LOOKUP(GetInitializeContext2, InitializeContext2Function, L"kernel32.dll",
               "InitializeContext2")
KESTREL_LOOKUP(GetGetThreadDescription, GetThreadDescriptionFunction, L"kernel32.dll",
               "GetThreadDescription")
KESTREL_LOOKUP(GetRtlGetUnloadEventTraceEx, RtlGetUnloadEventTraceExFunction, L"ntdll.dll",
               "RtlGetUnloadEventTraceEx")

#undef KESTREL_LOOKUP

LocateXStateFeatureFunction GetLocateXStateFeature() {
  if (LocateXStateFeatureFunction function = g_locate_override.load()) return function;
  static const LocateXStateFeatureFunction function =
      LookupAs<LocateXStateFeatureFunction>(L"Kernel32.dll", "LocateXStateFeature");
  return function;
}

void SetLocateXStateFeatureForTesting(LocateXStateFeatureFunction function) {
  g_locate_override.store(function);
}

uint64_t EnabledXStateFeatures() {
  if (const uint64_t* features = g_xstate_override.load()) return *features;
  static const uint64_t features = [] {
    auto get =
        LookupAs<GetEnabledXStateFeaturesFunction>(L"Kernel32.dll", "GetEnabledXStateFeatures");
    return get ? static_cast<uint64_t>(get()) : 0;
  }();
  return features;
}

bool IsXStateFeatureEnabled(uint64_t features) {
  return (EnabledXStateFeatures() & features) == features;
}

void SetEnabledXStateFeaturesForTesting(const uint64_t* features) {
  g_xstate_override.store(features);
}

std::string NtStatusSuffix(NTSTATUS status) {
  std::string text;
  wchar_t buffer[256];
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, ::GetModuleHandleW(L"ntdll.dll"),
      static_cast<DWORD>(status), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (length == 0) {
    text = base::StringPrintf("<failed to retrieve error message (0x%lx)>", ::GetLastError());
  } else {
    std::wstring message(buffer, length);
    for (wchar_t& c : message) {
      if (c == L'\r' || c == L'\n') c = L' ';
    }
    if (!message.empty() && message.back() == L' ') message.pop_back();
    text = base::WideToUTF8(message);
  }
  return ": " + text + base::StringPrintf(" (0x%08lx)", static_cast<unsigned long>(status));
}

}  // namespace kestrel
