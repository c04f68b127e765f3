// Captures the memory that registers and stack words point to, within the
// byte budget the client allows.
#ifndef KESTREL_SNAPSHOT_WIN_CAPTURE_MEMORY_H_
#define KESTREL_SNAPSHOT_WIN_CAPTURE_MEMORY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/memory_snapshot_generic.h"
#include "kestrel/snapshot/process_memory.h"
#include "kestrel/snapshot/vm_address.h"
#include "kestrel/snapshot/win/process_info.h"
#include "kestrel/snapshot/win/process_reader_win.h"

namespace kestrel {

struct CaptureMemoryContext {
  const ProcessMemory* memory = nullptr;
  const ProcessInfo* process_info = nullptr;  // for the memory map
  bool is_64_bit = true;
  // The thread's own stack: captured anyway, never again.
  WinVMAddress stack_address = 0;
  WinVMSize stack_size = 0;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>>* into = nullptr;
  // What may still be captured; null means nothing is.
  uint32_t* budget_remaining = nullptr;
};

// Bytes below the stack pointer that a dump keeps as well: a leaf function
// may still use them, and an unwinder reading the top frame may look there.
// At least this much and the whole page that holds the pointer.
constexpr WinVMSize kStackMarginBelowPointer = 128;

// The part of a thread's stack region [region_address, +region_size) that a
// dump carries: from the margin below `stack_pointer` (rounded down to the
// pointer size, never below the region) up to the region's end, the stack
// base. The stack below that is unused, stale data. A stack pointer outside
// the region keeps the whole region: a corrupt stack pointer is when the
// whole stack helps.
AddressRange CapturedStackRange(WinVMAddress region_address, WinVMSize region_size,
                                uint64_t stack_pointer, bool is_64_bit);
// The same for a thread the reader found, by the stack pointer of its
// captured context (none: the whole region).
AddressRange CapturedThreadStack(const ProcessReaderWin::Thread& thread, bool is_64_bit);

// The code a debugger disassembles at a thread's instruction pointer: 128
// bytes on either side, as far as readable. Cheap, so outside the budget.
constexpr WinVMSize kCodeBytesAroundInstructionPointer = 128;
void CaptureCodeAroundInstructionPointer(const CaptureMemoryContext& capture,
                                         uint64_t instruction_pointer);

// The 512 bytes from 128 below `value`, as far as they are readable.
void CaptureMemoryAroundValue(const CaptureMemoryContext& capture, uint64_t value);
// Every general register but the stack pointer, the instruction pointer first.
void CaptureMemoryPointedToByContext(const CaptureMemoryContext& capture,
                                     const CPUContext& context);
// Every pointer-sized word of the stack range.
void CaptureMemoryPointedToByStack(const CaptureMemoryContext& capture, WinVMAddress address,
                                   WinVMSize size);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_CAPTURE_MEMORY_H_
