/*
 * Answers architecture questions about a register context and converts x87 state between the FSAVE
 * and FXSAVE images. The images differ mainly in their tags: FXSAVE keeps one used/empty bit per
 * register, FSAVE two bits that also classify the value. Going to FXSAVE drops the class; going
 * back recomputes it from the register bytes and the status word.
 */
#include "kestrel/snapshot/cpu_context.h"

#include <cstring>

#include "base/logging.h"

namespace kestrel {

namespace {

enum FsaveTag : uint16_t {
  kFsaveTagValid = 0,
  kFsaveTagZero = 1,
  kFsaveTagSpecial = 2,
  kFsaveTagEmpty = 3,
};

FsaveTag TagOfRegister(const uint8_t st[16]) {
  uint64_t mantissa;
  memcpy(&mantissa, st, sizeof(mantissa));
  // The mask drops the sign bit, so -0.0 is tagged zero just like +0.0.
  const uint16_t exponent = static_cast<uint16_t>((st[8] | st[9] << 8) & 0x7fff);
  if (exponent == 0x7fff) return kFsaveTagSpecial;
  // A zero exponent with a nonzero mantissa is a denormal, which counts as special.
  if (exponent == 0) return mantissa == 0 ? kFsaveTagZero : kFsaveTagSpecial;
  // Without its explicit integer bit a finite number is unnormal.
  return (mantissa & (1ull << 63)) ? kFsaveTagValid : kFsaveTagSpecial;
}

}  // namespace

uint64_t CPUContext::InstructionPointer() const {
  switch (architecture) {
    case kCPUArchitectureX86:
      // The union member is dereferenced on the strength of `architecture` alone, so the two must
      // be set together.
      return x86->eip;
    case kCPUArchitectureX86_64:
      return x86_64->rip;
    default:
      NOTREACHED() << "architecture " << static_cast<uint32_t>(architecture);
      return 0;
  }
}

bool CPUContext::Is64Bit() const {
  switch (architecture) {
    case kCPUArchitectureX86_64:
    case kCPUArchitectureARM64:
    case kCPUArchitectureMIPS64EL:
    case kCPUArchitectureRISCV64:
      return true;
    case kCPUArchitectureX86:
    case kCPUArchitectureARM:
    case kCPUArchitectureMIPSEL:
      return false;
    default:
      NOTREACHED() << "architecture " << static_cast<uint32_t>(architecture);
      return false;
  }
}

uint16_t FxsaveToFsaveTagWord(uint16_t fsw, uint8_t fxsave_tag, const uint8_t st_mm[8][16]) {
  const int top = (fsw >> 11) & 7;
  uint16_t fsave_tag = 0;
  for (int physical = 0; physical < 8; ++physical) {
    FsaveTag tag = kFsaveTagEmpty;
    if (fxsave_tag & (1 << physical)) {
      // Tags are indexed by physical register, but st_mm by distance from TOP. With TOP 3,
      // physical 3 is st_mm[0] and physical 2 is (2 - 3 + 8) % 8 = 7. Adding 8 keeps the remainder
      // from going negative.
      const int stack = (physical - top + 8) % 8;
      tag = TagOfRegister(st_mm[stack]);
    }
    fsave_tag |= static_cast<uint16_t>(tag << (physical * 2));
  }
  return fsave_tag;
}

uint8_t FsaveToFxsaveTagWord(uint16_t fsave_tag) {
  uint8_t fxsave_tag = 0;
  for (int physical = 0; physical < 8; ++physical) {
    if (((fsave_tag >> (physical * 2)) & 3) != kFsaveTagEmpty) {
      fxsave_tag |= static_cast<uint8_t>(1 << physical);
    }
  }
  return fxsave_tag;
}

void FsaveToFxsave(const CPUContextFsave& fsave, CPUContextFxsave* fxsave) {
  // FSAVE has no SSE state, so mxcsr and the xmm registers stay zero, as do the six bytes after
  // each 10-byte register.
  memset(fxsave, 0, sizeof(*fxsave));
  fxsave->fcw = fsave.fcw;
  fxsave->fsw = fsave.fsw;
  fxsave->ftw = FsaveToFxsaveTagWord(fsave.ftw);
  fxsave->fop = fsave.fop;
  fxsave->fpu_ip = fsave.fpu_ip_off;
  fxsave->fpu_cs = fsave.fpu_cs;
  fxsave->fpu_dp = fsave.fpu_dp_off;
  fxsave->fpu_ds = fsave.fpu_ds;
  for (size_t i = 0; i < 8; ++i) {
    memcpy(fxsave->st_mm[i], fsave.st[i], sizeof(fsave.st[i]));
  }
}

void FxsaveToFsave(const CPUContextFxsave& fxsave, CPUContextFsave* fsave) {
  memset(fsave, 0, sizeof(*fsave));
  fsave->fcw = fxsave.fcw;
  fsave->fsw = fxsave.fsw;
  // Needs the status word and registers as well as the tag byte: TOP locates each register, and
  // its bytes decide the tag.
  fsave->ftw = FxsaveToFsaveTagWord(fxsave.fsw, fxsave.ftw, fxsave.st_mm);
  fsave->fpu_ip_off = fxsave.fpu_ip;
  fsave->fpu_cs = fxsave.fpu_cs;
  fsave->fop = fxsave.fop;
  fsave->fpu_dp_off = fxsave.fpu_dp;
  fsave->fpu_ds = fxsave.fpu_ds;
  for (size_t i = 0; i < 8; ++i) {
    memcpy(fsave->st[i], fxsave.st_mm[i], sizeof(fsave->st[i]));
  }
}

}  // namespace kestrel
