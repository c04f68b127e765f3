// The unwind data of the functions a thread is in: those its instruction
// pointer and its stack words point into. A debugger that reads unwind
// information through the dump's memory rather than from the module file
// (Wine's dbghelp, and winedbg with it) cannot walk past the first frame
// without it.
#ifndef KESTREL_SNAPSHOT_WIN_CAPTURE_UNWIND_DATA_H_
#define KESTREL_SNAPSHOT_WIN_CAPTURE_UNWIND_DATA_H_

#include <cstdint>
#include <set>
#include <vector>

#include "kestrel/snapshot/process_memory.h"
#include "kestrel/snapshot/vm_address.h"

namespace kestrel {

// A 64-bit module's exception directory, as loaded in the target.
struct ModuleUnwindTable {
  WinVMAddress image_base = 0;
  WinVMSize image_size = 0;
  uint32_t directory_rva = 0;
  uint32_t directory_size = 0;
};

class UnwindDataCollector {
 public:
  UnwindDataCollector(const ProcessMemory* memory, std::vector<ModuleUnwindTable> tables);
  UnwindDataCollector(const UnwindDataCollector&) = delete;
  UnwindDataCollector& operator=(const UnwindDataCollector&) = delete;
  ~UnwindDataCollector();

  // The unwind data (chained parts too) of the function that holds
  // `address`, when a module's table has one.
  void AddFunctionAt(uint64_t address);
  // The same for every pointer-sized word of `stack` that a table's module holds.
  void AddFunctionsOnStack(const std::vector<uint8_t>& stack);

  // What the dump needs, every range inside its module.
  const std::set<AddressRange>& Ranges() const { return ranges_; }

 private:
  struct Entry {
    uint32_t begin;
    uint32_t end;
    uint32_t unwind;
  };
  struct Table {
    ModuleUnwindTable module;
    bool read = false;
    std::vector<Entry> entries;  // sorted by begin, as the linker writes them
  };
  const Table* TableFor(uint64_t address);
  void AddUnwindData(const Table& table, uint32_t unwind_rva);

  const ProcessMemory* memory_;
  std::vector<Table> tables_;
  std::set<AddressRange> ranges_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_CAPTURE_UNWIND_DATA_H_
