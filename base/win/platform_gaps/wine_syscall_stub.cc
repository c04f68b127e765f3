#include "base/win/platform_gaps/wine_syscall_stub.h"

namespace base::win::platform_gaps {
namespace {

// -1 is any byte: the system-call number and the two absolute addresses.
constexpr int kWineStub[kWineSyscallStubSize] = {
    0x4C, 0x8B, 0xD1,                        // mov r10, rcx
    0xB8, -1,   -1,   -1, -1,                // mov eax, N
    0xF6, 0x04, 0x25, -1, -1, -1, -1, 0x01,  // test byte [abs32], 1
    0x75, 0x03,                              // jne +3
    0x0F, 0x05,                              // syscall
    0xC3,                                    // ret
    0xEB, 0x01,                              // jmp +1
    0xC3,                                    // ret
    0xFF, 0x14, 0x25, -1, -1, -1, -1,        // call [abs32]
    0xC3,                                    // ret
};

}  // namespace

bool IsWineSyscallStub(const uint8_t* bytes, size_t size) {
  if (!bytes || size < kWineSyscallStubSize) return false;
  for (size_t i = 0; i < kWineSyscallStubSize; ++i) {
    if (kWineStub[i] >= 0 && bytes[i] != kWineStub[i]) return false;
  }
  return true;
}

bool IsWineNtdll(HMODULE ntdll) {
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool RunningUnderWine() {
  static const bool wine = IsWineNtdll(::GetModuleHandleW(L"ntdll.dll"));
  return wine;
}

}  // namespace base::win::platform_gaps
