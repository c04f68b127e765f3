// The least a launcher can do, as the start-up benchmark's baseline: load the
// two outside libraries and call the main library's entry, nothing else.
#include <windows.h>

#include <cstdint>

#include "sandbox/win/src/common/sandbox_interfaces.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  HMODULE early = ::LoadLibraryW(L"strata_elf.dll");
  HMODULE main = ::LoadLibraryW(L"strata.dll");
  if (!early || !main) return 7;
  using Entry = int (*)(HINSTANCE, sandbox::SandboxInterfaces*, int64_t, int64_t, int64_t);
  const auto entry =
      reinterpret_cast<Entry>(reinterpret_cast<void*>(::GetProcAddress(main, "StrataMain")));
  if (!entry) return 7;
  sandbox::SandboxInterfaces none = {};
  return entry(instance, &none, 0, 0, 0);
}
