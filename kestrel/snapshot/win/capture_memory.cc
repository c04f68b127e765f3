/*
 * Chooses which parts of a target process go into a snapshot: the live part of a stack, the code
 * around an instruction pointer, and small windows around values that may be pointers. The context
 * and stack scans pass candidate values to CaptureMemoryAroundValue, which filters them and
 * appends the readable parts it keeps to capture.into. Those windows draw on one shared budget, so
 * values scanned earlier are served first; code capture takes nothing from it.
 */
#include "kestrel/snapshot/win/capture_memory.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace kestrel {

// The stack grows down, so the result runs from a little below the stack pointer to the region's
// end. An empty or wrapping region, or a pointer outside it, gives the whole region back.
AddressRange CapturedStackRange(WinVMAddress region_address, WinVMSize region_size,
                                uint64_t stack_pointer, bool is_64_bit) {
  const AddressRange whole{region_address, region_size};
  const WinVMAddress base = region_address + region_size;
  if (region_size == 0 || base < region_address) return whole;
  if (stack_pointer < region_address || stack_pointer >= base) return whole;
  constexpr WinVMSize kPageSize = 4096;
  const WinVMSize pointer_size = is_64_bit ? 8 : 4;
  WinVMAddress start = stack_pointer & ~(kPageSize - 1);
  if (stack_pointer - region_address < kStackMarginBelowPointer) {
    start = region_address;
  } else {
    // The lower of the two wins: for a pointer of 0x18010 the page starts at 0x18000, and a margin
    // above 0x10 bytes moves the start below that.
    start = std::min(start, stack_pointer - kStackMarginBelowPointer);
  }
  start = std::max(start & ~(pointer_size - 1), region_address);
  return {start, base - start};
}

AddressRange CapturedThreadStack(const ProcessReaderWin::Thread& thread, bool is_64_bit) {
  // Without a context this stays 0, which lies outside any region that starts above 0, so the
  // whole stack is taken.
  uint64_t stack_pointer = 0;
  if (thread.context.initialized) {
    stack_pointer = is_64_bit ? thread.context.context<CONTEXT>()->Rsp
                              : thread.context.context<WOW64_CONTEXT>()->Esp;
  }
  return CapturedStackRange(thread.stack_region_address, thread.stack_region_size, stack_pointer,
                            is_64_bit);
}

void CaptureCodeAroundInstructionPointer(const CaptureMemoryContext& capture,
                                         uint64_t instruction_pointer) {
  // A smaller address would wrap in the subtraction below.
  if (instruction_pointer < kCodeBytesAroundInstructionPointer) return;
  const CheckedAddressRange around(capture.is_64_bit,
                                   instruction_pointer - kCodeBytesAroundInstructionPointer,
                                   2 * kCodeBytesAroundInstructionPointer);
  if (!around.IsValid()) return;
  for (const AddressRange& part : capture.process_info->GetReadableRanges(around)) {
    if (part.size == 0) continue;
    auto snapshot = std::make_unique<MemorySnapshotGeneric>();
    snapshot->Initialize(capture.memory, part.base, part.size);
    capture.into->push_back(std::move(snapshot));
  }
}

void CaptureMemoryAroundValue(const CaptureMemoryContext& capture, uint64_t value) {
  constexpr uint64_t kLowest = 0x10000;
  const uint64_t highest = capture.is_64_bit ? 0xfffffffffffeffffull : 0xfffeffffull;
  // The limits keep the window from wrapping at either end: for 0x10000 it runs from 0xff80 to
  // 0x10180.
  if (value < kLowest || value > highest) return;
  constexpr WinVMSize kBytesBefore = 128;
  constexpr WinVMSize kSize = 512;
  const CheckedAddressRange around(capture.is_64_bit, value - kBytesBefore, kSize);
  for (const AddressRange& part : capture.process_info->GetReadableRanges(around)) {
    if (part.size == 0) continue;
    // Drops only a part wholly inside the captured stack; one that crosses its edge is kept in
    // full.
    if (part.base >= capture.stack_address &&
        part.base + part.size <= capture.stack_address + capture.stack_size) {
      continue;
    }
    // The last part may overrun the budget: with 100 bytes left, a 512-byte part is stored whole
    // and the budget becomes 0. With a null budget nothing is captured.
    if (!capture.budget_remaining || *capture.budget_remaining == 0) return;
    auto snapshot = std::make_unique<MemorySnapshotGeneric>();
    snapshot->Initialize(capture.memory, part.base, part.size);
    capture.into->push_back(std::move(snapshot));
    *capture.budget_remaining = part.size >= *capture.budget_remaining
                                    ? 0
                                    : *capture.budget_remaining - static_cast<uint32_t>(part.size);
  }
}

void CaptureMemoryPointedToByContext(const CaptureMemoryContext& capture,
                                     const CPUContext& context) {
  if (context.architecture == kCPUArchitectureX86_64) {
    const CPUContextX86_64& c = *context.x86_64;
    // The order decides which registers get the budget first; rsp is not among them.
    for (uint64_t value : {c.rip, c.rax, c.rbx, c.rcx, c.rdx, c.rdi, c.rsi, c.rbp, c.r8, c.r9,
                           c.r10, c.r11, c.r12, c.r13, c.r14, c.r15}) {
      CaptureMemoryAroundValue(capture, value);
    }
  } else if (context.architecture == kCPUArchitectureX86) {
    const CPUContextX86& c = *context.x86;
    for (uint32_t value : {c.eip, c.eax, c.ebx, c.ecx, c.edx, c.edi, c.esi, c.ebp}) {
      CaptureMemoryAroundValue(capture, value);
    }
  }
}

void CaptureMemoryPointedToByStack(const CaptureMemoryContext& capture, WinVMAddress address,
                                   WinVMSize size) {
  if (size == 0) return;
  const size_t pointer_size = capture.is_64_bit ? 8 : 4;
  if (address % pointer_size != 0 || size % pointer_size != 0) {
    LOG(ERROR) << "unaligned range";
    return;
  }
  std::vector<uint8_t> stack(static_cast<size_t>(size));
  if (!capture.memory->Read(address, stack.size(), stack.data())) {
    LOG(ERROR) << "ReadMemory";
    return;
  }
  for (size_t at = 0; at < stack.size(); at += pointer_size) {
    uint64_t value = 0;
    // Fills the low bytes of a zeroed value, so a 4-byte pointer is zero-extended.
    memcpy(&value, stack.data() + at, pointer_size);
    CaptureMemoryAroundValue(capture, value);
  }
}

}  // namespace kestrel
