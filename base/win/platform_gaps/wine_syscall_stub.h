// Stands in for the system-call stub forms of Windows' ntdll, which Wine's
// ntdll does not use: its stubs test a flag and call through a pointer of the
// shared user data when system calls are not made directly. The stub holds
// only absolute addresses, so its first 32 bytes work when copied elsewhere.
// Accepted only from an ntdll that says it is Wine's.
#ifndef BASE_WIN_PLATFORM_GAPS_WINE_SYSCALL_STUB_H_
#define BASE_WIN_PLATFORM_GAPS_WINE_SYSCALL_STUB_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace base::win::platform_gaps {

constexpr size_t kWineSyscallStubSize = 32;

// True for Wine's stub: mov r10, rcx; mov eax, N; test byte [abs], 1;
// jne; syscall; ret; jmp; ret; call [abs]; ret.
bool IsWineSyscallStub(const uint8_t* bytes, size_t size);

// True when NTDLL exports "wine_get_version".
bool IsWineNtdll(HMODULE ntdll);

// The same question about this process's own ntdll.
bool RunningUnderWine();

}  // namespace base::win::platform_gaps

#endif  // BASE_WIN_PLATFORM_GAPS_WINE_SYSCALL_STUB_H_
