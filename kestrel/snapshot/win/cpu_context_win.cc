/*
 * Copies Windows thread context records, x64 or 32-bit x86, into the portable register structures.
 * Both functions clear the output and then fill one register group at a time, as far as
 * ContextFlags marks the group present, so a missing group reads as zero.
 */
#include "kestrel/snapshot/win/cpu_context_win.h"

#include <cstring>

#include "base/logging.h"

namespace kestrel {

namespace {
// Every bit of the mask must be set. The group masks share an architecture bit, so a plain nonzero
// test would pass for any group: CONTEXT_INTEGER (0x100002) and CONTEXT_CONTROL (0x100001) have
// 0x100000 in common.
bool HasFlags(DWORD flags, DWORD mask) { return (flags & mask) == mask; }
}  // namespace

void InitializeX64Context(const CONTEXT& context, CPUContextX86_64* out) {
  memset(out, 0, sizeof(*out));
  const DWORD flags = context.ContextFlags;
  // Only logged: without the architecture bit no group below matches, and the output stays zero.
  if (!HasFlags(flags, CONTEXT_AMD64)) LOG(ERROR) << "non-x64 context";
  if (HasFlags(flags, CONTEXT_CONTROL)) {
    out->cs = context.SegCs;
    out->rflags = context.EFlags;
    out->rip = context.Rip;
    out->rsp = context.Rsp;
  }
  if (HasFlags(flags, CONTEXT_INTEGER)) {
    out->rax = context.Rax;
    out->rbx = context.Rbx;
    out->rcx = context.Rcx;
    out->rdx = context.Rdx;
    out->rdi = context.Rdi;
    out->rsi = context.Rsi;
    out->rbp = context.Rbp;
    out->r8 = context.R8;
    out->r9 = context.R9;
    out->r10 = context.R10;
    out->r11 = context.R11;
    out->r12 = context.R12;
    out->r13 = context.R13;
    out->r14 = context.R14;
    out->r15 = context.R15;
  }
  if (HasFlags(flags, CONTEXT_SEGMENTS)) {
    out->fs = context.SegFs;
    out->gs = context.SegGs;
  }
  if (HasFlags(flags, CONTEXT_DEBUG_REGISTERS)) {
    out->dr0 = context.Dr0;
    out->dr1 = context.Dr1;
    out->dr2 = context.Dr2;
    out->dr3 = context.Dr3;
    // The record has no Dr4 or Dr5; the processor treats those numbers as aliases of dr6 and dr7.
    out->dr4 = context.Dr6;
    out->dr5 = context.Dr7;
    out->dr6 = context.Dr6;
    out->dr7 = context.Dr7;
  }
  if (HasFlags(flags, CONTEXT_FLOATING_POINT)) {
    static_assert(sizeof(context.FltSave) == sizeof(out->fxsave));
    memcpy(&out->fxsave, &context.FltSave, sizeof(out->fxsave));
  }
}

void InitializeX86Context(const WOW64_CONTEXT& context, CPUContextX86* out) {
  memset(out, 0, sizeof(*out));
  const DWORD flags = context.ContextFlags;
  if (!HasFlags(flags, WOW64_CONTEXT_i386)) LOG(ERROR) << "non-x86 context";
  if (HasFlags(flags, WOW64_CONTEXT_CONTROL)) {
    // The frame pointer belongs to the control group here, but to the integer group on x64.
    out->ebp = context.Ebp;
    out->eip = context.Eip;
    // The record stores selectors in 32-bit fields, of which 16 bits are meaningful.
    out->cs = static_cast<uint16_t>(context.SegCs);
    out->eflags = context.EFlags;
    out->esp = context.Esp;
    out->ss = static_cast<uint16_t>(context.SegSs);
  }
  if (HasFlags(flags, WOW64_CONTEXT_INTEGER)) {
    out->eax = context.Eax;
    out->ebx = context.Ebx;
    out->ecx = context.Ecx;
    out->edx = context.Edx;
    out->edi = context.Edi;
    out->esi = context.Esi;
  }
  if (HasFlags(flags, WOW64_CONTEXT_SEGMENTS)) {
    out->ds = static_cast<uint16_t>(context.SegDs);
    out->es = static_cast<uint16_t>(context.SegEs);
    out->fs = static_cast<uint16_t>(context.SegFs);
    out->gs = static_cast<uint16_t>(context.SegGs);
  }
  if (HasFlags(flags, WOW64_CONTEXT_DEBUG_REGISTERS)) {
    out->dr0 = context.Dr0;
    out->dr1 = context.Dr1;
    out->dr2 = context.Dr2;
    out->dr3 = context.Dr3;
    out->dr4 = context.Dr6;
    out->dr5 = context.Dr7;
    out->dr6 = context.Dr6;
    out->dr7 = context.Dr7;
  }
  // The extended area is preferred because it also holds the SSE registers; the older
  // floating-point area has x87 state alone and must be converted.
  if (HasFlags(flags, WOW64_CONTEXT_EXTENDED_REGISTERS)) {
    static_assert(sizeof(context.ExtendedRegisters) == sizeof(out->fxsave));
    memcpy(&out->fxsave, context.ExtendedRegisters, sizeof(out->fxsave));
  } else if (HasFlags(flags, WOW64_CONTEXT_FLOATING_POINT)) {
    CPUContextFsave fsave;
    // The system's area ends with a field that the fsave image lacks, so it may be larger, and
    // only the leading part is copied.
    static_assert(sizeof(context.FloatSave) >= sizeof(fsave));
    memcpy(&fsave, &context.FloatSave, sizeof(fsave));
    FsaveToFxsave(fsave, &out->fxsave);
  }
}

}  // namespace kestrel
