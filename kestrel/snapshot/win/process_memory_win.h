// Reads another process's memory through its handle.
#ifndef KESTREL_SNAPSHOT_WIN_PROCESS_MEMORY_WIN_H_
#define KESTREL_SNAPSHOT_WIN_PROCESS_MEMORY_WIN_H_

#include <windows.h>

#include <functional>

#include "kestrel/snapshot/process_memory.h"

namespace kestrel {

class ProcessInfo;

// The shape of ReadProcessMemory, so tests can stand in for results Wine never
// gives (it reports no partial copies).
using ReadProcessMemoryFunction = std::function<BOOL(
    HANDLE process, WinVMAddress address, void* buffer, SIZE_T size, SIZE_T* bytes_read)>;

class ProcessMemoryWin final : public ProcessMemory {
 public:
  ProcessMemoryWin() = default;
  ProcessMemoryWin(const ProcessMemoryWin&) = delete;
  ProcessMemoryWin& operator=(const ProcessMemoryWin&) = delete;
  ~ProcessMemoryWin() override = default;

  // `process` is borrowed. `process_info` (borrowed, may be null) supplies the
  // memory map for ReadAvailableMemory.
  void Initialize(HANDLE process, const ProcessInfo* process_info);
  void SetReadFunctionForTesting(ReadProcessMemoryFunction read) { read_ = std::move(read); }

  // One read; after a partial copy, one retry cut to the end of the first page.
  ssize_t ReadUpTo(WinVMAddress address, size_t size, void* buffer) const override;

  // Reads the prefix of the range that the memory map shows readable; the
  // number of bytes read (0 when the start is inaccessible).
  size_t ReadAvailableMemory(WinVMAddress address, size_t size, void* buffer) const;

 private:
  HANDLE process_ = nullptr;
  const ProcessInfo* process_info_ = nullptr;
  ReadProcessMemoryFunction read_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PROCESS_MEMORY_WIN_H_
