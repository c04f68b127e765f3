// The five functions of the browser's early library strata_elf.dll, bound at
// load time: the executable cannot start without them.
#ifndef APP_STRATA_ELF_H_
#define APP_STRATA_ELF_H_

extern "C" {
__declspec(dllimport) const void* GetInstallDetailsPayload();
__declspec(dllimport) bool IsBrowserProcess();
__declspec(dllimport) bool IsExtensionPointDisableSet();
__declspec(dllimport) void SignalInitializeCrashReporting();
__declspec(dllimport) void SignalStrataElf();
}

#endif  // APP_STRATA_ELF_H_
