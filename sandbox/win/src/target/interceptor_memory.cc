/*
 * Tells whether a stretch of memory can be read or written by asking the system for its
 * protection, without touching the memory. Readable and Writable share one check, which answers
 * false when the query is unavailable or fails.
 */
#include "sandbox/win/src/target/interceptor_memory.h"

#include <windows.h>

#include <cstdint>

#include "sandbox/win/src/common/nt_function_table.h"

namespace sandbox {
namespace {

using NtQueryVirtualMemoryFunction = LONG(WINAPI*)(HANDLE process, PVOID base, ULONG info_class,
                                                   PVOID info, SIZE_T length, PSIZE_T returned);

bool Accessible(const void* address, size_t size, bool write) {
  if (!address) return false;
  const auto query = NtFunction<NtQueryVirtualMemoryFunction>(kNtQueryVirtualMemorySlot);
  if (!query) return false;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T returned = 0;
  if (query(reinterpret_cast<HANDLE>(-1), const_cast<void*>(address), 0, &info, sizeof(info),
            &returned) < 0 ||
      info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS))) {
    return false;
  }
  const auto begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  // The first test catches an address that wraps around. The range must also end within one
  // region: if that ends at 0x12000, 16 bytes at 0x11FF0 pass and 32 do not, even if the next
  // region is accessible.
  if (begin + size < begin || begin + size > end) return false;
  // Drops modifier bits such as PAGE_NOCACHE, which would defeat the equality tests.
  const DWORD protection = info.Protect & 0xFF;
  if (write) {
    return protection == PAGE_READWRITE || protection == PAGE_WRITECOPY ||
           protection == PAGE_EXECUTE_READWRITE || protection == PAGE_EXECUTE_WRITECOPY;
  }
  // Execute-only pages are the one remaining protection that cannot be read.
  return protection != PAGE_EXECUTE;
}

}  // namespace

bool Readable(const void* address, size_t size) { return Accessible(address, size, false); }
bool Writable(const void* address, size_t size) { return Accessible(address, size, true); }

}  // namespace sandbox
