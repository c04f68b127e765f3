/*
 * Converts a captured x86 or x86-64 register context into the bytes of the system's CONTEXT
 * record. CreateFromSnapshot picks the conversion by architecture and keeps the finished bytes
 * with their alignment, so the size reported and the bytes written later come from the same
 * vector. An x86-64 context with user-mode shadow stack state gets an extended area after the
 * plain record.
 */
#include "kestrel/minidump/minidump_context_writer.h"

#include <cstring>

#include "base/logging.h"

namespace kestrel {

std::vector<uint8_t> MinidumpContextX86Bytes(const CPUContextX86& c) {
  // Zeroed first, so that fields not assigned below are written as zeros and not as stack
  // contents.
  MinidumpContextX86 record = {};
  record.context_flags = kMinidumpContextX86All;
  record.dr0 = c.dr0;
  record.dr1 = c.dr1;
  record.dr2 = c.dr2;
  record.dr3 = c.dr3;
  record.dr6 = c.dr6;
  record.dr7 = c.dr7;
  CPUContextFsave fsave;
  // The floating-point state is stored twice: converted to the older fsave form here, and as the
  // unchanged fxsave image in extended_registers below.
  FxsaveToFsave(c.fxsave, &fsave);
  static_assert(sizeof(fsave) == sizeof(record.fsave));
  memcpy(record.fsave, &fsave, sizeof(fsave));
  record.cr0_npx_state = 0;
  record.gs = c.gs;
  record.fs = c.fs;
  record.es = c.es;
  record.ds = c.ds;
  record.edi = c.edi;
  record.esi = c.esi;
  record.ebx = c.ebx;
  record.edx = c.edx;
  record.ecx = c.ecx;
  record.eax = c.eax;
  record.ebp = c.ebp;
  record.eip = c.eip;
  record.cs = c.cs;
  record.eflags = c.eflags;
  record.esp = c.esp;
  record.ss = c.ss;
  static_assert(sizeof(c.fxsave) == sizeof(record.extended_registers));
  memcpy(record.extended_registers, &c.fxsave, sizeof(c.fxsave));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + sizeof(record));
}

std::vector<uint8_t> MinidumpContextAMD64Bytes(const CPUContextX86_64& c) {
  MinidumpContextAMD64 record = {};
  record.context_flags =
      c.xstate.enabled_features ? kMinidumpContextAMD64XState : kMinidumpContextAMD64All;
  // MXCSR appears here and again inside the fxsave image copied to flt_save; both come from the
  // same source.
  record.mx_csr = c.fxsave.mxcsr;
  record.cs = c.cs;
  record.fs = c.fs;
  record.gs = c.gs;
  // The upper half of RFLAGS is reserved, so the 32-bit field is enough.
  record.eflags = static_cast<uint32_t>(c.rflags);
  record.dr0 = c.dr0;
  record.dr1 = c.dr1;
  record.dr2 = c.dr2;
  record.dr3 = c.dr3;
  record.dr6 = c.dr6;
  record.dr7 = c.dr7;
  record.rax = c.rax;
  record.rcx = c.rcx;
  record.rdx = c.rdx;
  record.rbx = c.rbx;
  record.rsp = c.rsp;
  record.rbp = c.rbp;
  record.rsi = c.rsi;
  record.rdi = c.rdi;
  record.r8 = c.r8;
  record.r9 = c.r9;
  record.r10 = c.r10;
  record.r11 = c.r11;
  record.r12 = c.r12;
  record.r13 = c.r13;
  record.r14 = c.r14;
  record.r15 = c.r15;
  record.rip = c.rip;
  static_assert(sizeof(c.fxsave) == sizeof(record.flt_save));
  memcpy(record.flt_save, &c.fxsave, sizeof(c.fxsave));
  const uint8_t* record_bytes = reinterpret_cast<const uint8_t*>(&record);
  std::vector<uint8_t> bytes(record_bytes, record_bytes + sizeof(record));

  // The user-mode shadow stack is the one extended-state element recorded.
  if (!(c.xstate.enabled_features & CPUContextX86_64::kXStateCetU)) return bytes;
  constexpr uint32_t kElements = 1;
  constexpr uint32_t kTotal = kMinidumpXStateElementsOffset + 16 * kElements;
  // Growing may move the buffer, so addresses into it are taken only after this; the added bytes
  // are zero.
  bytes.resize(kTotal, 0);
  MinidumpContextEx context_ex;
  // Offsets count from context_ex itself, so the record before it starts at minus its own size.
  // The xstate part starts 64 bytes after context_ex and spans a 64-byte header plus one 16-byte
  // element, 80 bytes in all.
  context_ex.all = {-static_cast<int32_t>(sizeof(record)), kTotal};
  context_ex.legacy = {-static_cast<int32_t>(sizeof(record)), sizeof(record)};
  context_ex.xstate = {64, 64 + 16 * kElements};
  memcpy(&bytes[kMinidumpXStateContextExOffset], &context_ex, sizeof(context_ex));
  MinidumpXSaveHeader header = {};
  header.mask = 1ull << kMinidumpXStateCetUFeature;
  // Bit 63 marks the compacted XSAVE format, in which the elements present are packed one after
  // another.
  header.compaction_mask = header.mask | (1ull << 63);
  memcpy(&bytes[kMinidumpXStateHeaderOffset], &header, sizeof(header));
  uint64_t cet_u[2] = {c.xstate.cet_u.cetmsr, c.xstate.cet_u.ssp};
  memcpy(&bytes[kMinidumpXStateElementsOffset], cet_u, sizeof(cet_u));
  return bytes;
}

std::unique_ptr<MinidumpContextWriter> MinidumpContextWriter::CreateFromSnapshot(
    const CPUContext* context) {
  switch (context->architecture) {
    case kCPUArchitectureX86:
      // The constructor is private, so std::make_unique cannot call it.
      return std::unique_ptr<MinidumpContextWriter>(
          new MinidumpContextWriter(MinidumpContextX86Bytes(*context->x86), 4));
    case kCPUArchitectureX86_64:
      return std::unique_ptr<MinidumpContextWriter>(
          new MinidumpContextWriter(MinidumpContextAMD64Bytes(*context->x86_64), 16));
    default:
      LOG(FATAL) << "unsupported context architecture " << context->architecture;
      return nullptr;
  }
}

bool MinidumpContextWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(bytes_.data(), bytes_.size());
}

}  // namespace kestrel
