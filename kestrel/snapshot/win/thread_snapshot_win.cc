/*
 * Turns one thread from the process reader into a snapshot: its stack, its TEB, its CPU context
 * and the memory that the context and stack point to. Initialize works in that order, because the
 * later captures need the converted context and the stack range. Memory that cannot be read leaves
 * an empty snapshot and is no failure; only a missing context makes Initialize return false.
 */
#include "kestrel/snapshot/win/thread_snapshot_win.h"

#include "kestrel/snapshot/win/capture_memory.h"
#include "kestrel/snapshot/win/cpu_context_win.h"
#include "kestrel/snapshot/win/system_functions.h"

namespace kestrel {

namespace {
constexpr DWORD kContextXState = 0x00100040;
constexpr DWORD kXStateCetUFeature = 11;
constexpr WinVMSize kShadowStackPageSize = 4096;
}  // namespace

bool ThreadSnapshotWin::Initialize(ProcessReaderWin* process_reader,
                                   const ProcessReaderWin::Thread& thread,
                                   uint32_t* budget_remaining) {
  thread_ = thread;
  thread_.context = ThreadContext();  // converted below; the raw record is not kept
  const ProcessInfo& info = process_reader->GetProcessInfo();
  const ProcessMemory* memory = process_reader->Memory();
  const bool is_64_bit = process_reader->Is64Bit();

  auto readable = [&](WinVMAddress address, WinVMSize size) {
    // An empty range counts as unreadable, so it takes the same path as an unmapped one.
    return size != 0 &&
           info.LoggingRangeIsFullyReadable(CheckedAddressRange(is_64_bit, address, size));
  };
  const AddressRange stack = CapturedThreadStack(thread, is_64_bit);
  if (readable(stack.base, stack.size)) {
    stack_.Initialize(memory, stack.base, stack.size);
  } else {
    stack_.Initialize(memory, 0, 0);
  }
  if (readable(thread_.teb_address, thread_.teb_size)) {
    teb_.Initialize(memory, thread_.teb_address, thread_.teb_size);
  } else {
    teb_.Initialize(memory, 0, 0);
  }

  // By now the stack and TEB are set, but context_ has no architecture or registers yet.
  if (!thread.context.initialized) return false;
  if (is_64_bit) {
    context_.architecture = kCPUArchitectureX86_64;
    context_.x86_64 = &context_union_.x86_64;
    // The reader's own buffer: the record sits at the aligned offset it chose
    // there, which a copy of the buffer would not keep.
    CONTEXT* record = const_cast<CONTEXT*>(thread.context.context<CONTEXT>());
    InitializeX64Context(*record, context_.x86_64);
    if (IsXStateFeatureEnabled(CPUContextX86_64::kXStateCetU)) {
      if (LocateXStateFeatureFunction locate = GetLocateXStateFeature()) {
        DWORD length = 0;
        const auto* cet = static_cast<const uint64_t*>(locate(record, kXStateCetUFeature, &length));
        // Two 64-bit values are read, so at least 16 bytes are needed. The flags are compared with
        // the whole mask because it has more than one bit, and a single matching bit must not
        // pass.
        if (cet && length >= 2 * sizeof(uint64_t) && cet[0] && cet[1] &&
            (record->ContextFlags & kContextXState) == kContextXState) {
          context_.x86_64->xstate.enabled_features |= CPUContextX86_64::kXStateCetU;
          context_.x86_64->xstate.cet_u.cetmsr = cet[0];
          context_.x86_64->xstate.cet_u.ssp = cet[1];
        }
      }
    }
  } else {
    context_.architecture = kCPUArchitectureX86;
    context_.x86 = &context_union_.x86;
    InitializeX86Context(*thread.context.context<WOW64_CONTEXT>(), context_.x86);
  }

  if (is_64_bit && context_.x86_64->xstate.cet_u.ssp) {
    // Rounds down to the start of the page: an ssp of 0x7f5128 gives 0x7f5000. Only that one page
    // is captured.
    const WinVMAddress page = context_.x86_64->xstate.cet_u.ssp & ~(kShadowStackPageSize - 1);
    if (readable(page, kShadowStackPageSize)) {
      auto shadow_stack = std::make_unique<MemorySnapshotGeneric>();
      shadow_stack->Initialize(memory, page, kShadowStackPageSize);
      pointed_to_memory_.push_back(std::move(shadow_stack));
    }
  }

  CaptureMemoryContext capture;
  capture.memory = memory;
  capture.process_info = &info;
  capture.is_64_bit = is_64_bit;
  capture.stack_address = stack.base;
  capture.stack_size = stack.size;
  capture.into = &pointed_to_memory_;
  capture.budget_remaining = budget_remaining;
  CaptureCodeAroundInstructionPointer(capture, context_.InstructionPointer());
  CaptureMemoryPointedToByContext(capture, context_);
  // Without a budget the stack is not scanned. An unreadable stack was stored with size 0, so
  // stack_ then offers nothing to scan.
  if (budget_remaining) {
    CaptureMemoryPointedToByStack(capture, stack_.Address(), stack_.Size());
  }
  return true;
}

std::vector<const MemorySnapshot*> ThreadSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  if (teb_.Size()) result.push_back(&teb_);
  for (const auto& memory : pointed_to_memory_) result.push_back(memory.get());
  return result;
}

}  // namespace kestrel
