/*
 * Reads bytes from a process through a borrowed handle. ReadUpTo tries the whole range and falls
 * back to the first page when only part could be copied. ReadAvailableMemory first asks the
 * ProcessInfo's memory map how far the range is readable and passes just that prefix to ReadUpTo,
 * so it needs a ProcessInfo given to Initialize and otherwise returns 0.
 */
#include "kestrel/snapshot/win/process_memory_win.h"

#include <algorithm>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/snapshot/win/process_info.h"

namespace kestrel {

namespace {
constexpr WinVMSize kPageSize = 4096;
}  // namespace

void ProcessMemoryWin::Initialize(HANDLE process, const ProcessInfo* process_info) {
  process_ = process;
  process_info_ = process_info;
}

ssize_t ProcessMemoryWin::ReadUpTo(WinVMAddress address, size_t size, void* buffer) const {
  auto read = [this](WinVMAddress at, void* into, SIZE_T count, SIZE_T* done) -> BOOL {
    if (read_) return read_(process_, at, into, count, done);
    return ::ReadProcessMemory(process_, reinterpret_cast<const void*>(at), into, count, done);
  };
  SIZE_T bytes_read = 0;
  if (read(address, buffer, size, &bytes_read)) return static_cast<ssize_t>(bytes_read);
  DWORD error = ::GetLastError();
  if (error == ERROR_PARTIAL_COPY) {
    // Cuts the retry at the next page boundary: 0x100 bytes at 0x1ff0 become 0x10. The min keeps a
    // small read that ends before the boundary at its own size.
    const size_t first_page =
        static_cast<size_t>(std::min<WinVMSize>(size, kPageSize - (address % kPageSize)));
    bytes_read = 0;
    if (read(address, buffer, first_page, &bytes_read)) return static_cast<ssize_t>(bytes_read);
    error = ::GetLastError();
  }
  PLOG_WITH(ERROR, error) << "ReadMemory at 0x" << std::hex << address << std::dec << " of " << size
                          << " bytes failed";
  return -1;
}

size_t ProcessMemoryWin::ReadAvailableMemory(WinVMAddress address, size_t size,
                                             void* buffer) const {
  if (size == 0) return 0;
  std::vector<AddressRange> ranges;
  if (process_info_) {
    ranges = process_info_->GetReadableRanges(
        CheckedAddressRange(process_info_->Is64Bit(), address, size));
  }
  if (ranges.empty()) {
    LOG(ERROR) << base::StringPrintf("range at 0x%llx, size 0x%zx completely inaccessible",
                                     static_cast<unsigned long long>(address), size);
    return 0;
  }
  // The first readable range may begin after a gap; its bytes would then land at the wrong place
  // in the buffer.
  if (ranges.front().base != address) {
    LOG(ERROR) << base::StringPrintf("start of range at 0x%llx, size 0x%zx inaccessible",
                                     static_cast<unsigned long long>(address), size);
    return 0;
  }
  const ssize_t bytes_read = ReadUpTo(address, static_cast<size_t>(ranges.front().size), buffer);
  return bytes_read < 0 ? 0 : static_cast<size_t>(bytes_read);
}

}  // namespace kestrel
