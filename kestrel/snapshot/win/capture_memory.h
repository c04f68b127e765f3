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
#include "kestrel/snapshot/win/process_info.h"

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
