// What a target process is: bitness, ids, command line, modules in load
// order, memory map and handles.
#ifndef KESTREL_SNAPSHOT_WIN_PROCESS_INFO_H_
#define KESTREL_SNAPSHOT_WIN_PROCESS_INFO_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/snapshot/checked_address_range.h"
#include "kestrel/snapshot/process_memory.h"
#include "kestrel/snapshot/vm_address.h"
#include "kestrel/snapshot/win/memory_map.h"

namespace kestrel {

class ProcessInfo {
 public:
  struct Module {
    std::wstring name;  // "???" when the loader's path cannot be read
    WinVMAddress dll_base = 0;
    WinVMSize size = 0;
    uint32_t timestamp = 0;
  };

  struct Handle {
    std::wstring type_name;
    uint32_t handle = 0;
    uint32_t attributes = 0;
    uint32_t granted_access = 0;
    uint32_t pointer_count = 0;
    uint32_t handle_count = 0;
  };

  // A corrupt or cyclic loader list ends here.
  static constexpr size_t kMaxModules = 4096;

  ProcessInfo() = default;
  ProcessInfo(const ProcessInfo&) = delete;
  ProcessInfo& operator=(const ProcessInfo&) = delete;

  // Reads everything but the handles. `process` is borrowed and must stay open.
  bool Initialize(HANDLE process);
  // For tests over a fake target: bitness and memory map only.
  void InitializeForTesting(bool is_64_bit, std::vector<MEMORY_BASIC_INFORMATION64> memory_info);

  bool Is64Bit() const { return is_64_bit_; }
  bool IsWow64() const { return is_wow64_; }
  uint32_t ProcessID() const { return process_id_; }
  uint32_t ParentProcessID() const { return inherited_from_process_id_; }
  const std::wstring& CommandLine() const { return command_line_; }
  void Peb(WinVMAddress* address, WinVMSize* size) const {
    *address = peb_address_;
    *size = peb_size_;
  }
  bool Modules(std::vector<Module>* modules) const;
  const std::vector<MEMORY_BASIC_INFORMATION64>& MemoryInfo() const { return memory_info_; }
  // Read on the first call; later calls return the same list.
  const std::vector<Handle>& Handles() const;

  std::vector<AddressRange> GetReadableRanges(const CheckedAddressRange& range) const;
  // True when the whole range is readable; otherwise logs and returns false.
  bool LoggingRangeIsFullyReadable(const CheckedAddressRange& range) const;

 private:
  std::vector<Handle> BuildHandleVector() const;
  // Under Wine, where the system-wide handle list must not be taken: the
  // target's handle values found one by one.
  std::vector<Handle> BuildHandleVectorByProbing() const;

  uint32_t process_id_ = 0;
  uint32_t inherited_from_process_id_ = 0;
  HANDLE process_ = nullptr;
  std::wstring command_line_;
  WinVMAddress peb_address_ = 0;
  WinVMSize peb_size_ = 0;
  std::vector<Module> modules_;
  std::vector<MEMORY_BASIC_INFORMATION64> memory_info_;
  mutable std::vector<Handle> handles_;
  mutable bool handles_read_ = false;
  bool is_64_bit_ = false;
  bool is_wow64_ = false;
};

// Reads `length` bytes of UTF-16 at `buffer`; length 0 is an empty string.
bool ReadUnicodeString(const ProcessMemory& memory, WinVMAddress buffer, uint16_t length,
                       std::wstring* string);

// Reads the command line and the in-load-order module list starting at the PEB,
// with the layouts of Traits32 or Traits64. The module walk stops at the
// remembered last entry, the list head, a revisited entry, an unreadable entry
// or kMaxModules entries, keeping what it gathered.
template <typename Traits>
bool ReadProcessData(const ProcessMemory& memory, WinVMAddress peb_address,
                     std::wstring* command_line, std::vector<ProcessInfo::Module>* modules);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PROCESS_INFO_H_
