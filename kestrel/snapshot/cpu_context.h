// Portable register contexts of the two architectures this system reads, and
// the x87 state conversions between the FSAVE and FXSAVE images.
#ifndef KESTREL_SNAPSHOT_CPU_CONTEXT_H_
#define KESTREL_SNAPSHOT_CPU_CONTEXT_H_

#include <cstddef>
#include <cstdint>

#include "kestrel/snapshot/cpu_architecture.h"

namespace kestrel {

// The 512-byte image that FXSAVE stores (x87, MMX and SSE state).
struct CPUContextFxsave {
  uint16_t fcw;  // control word
  uint16_t fsw;  // status word
  uint8_t ftw;   // abridged tag word
  uint8_t reserved_1;
  uint16_t fop;  // opcode
  uint32_t fpu_ip;
  uint16_t fpu_cs;
  uint16_t reserved_2;
  uint32_t fpu_dp;
  uint16_t fpu_ds;
  uint16_t reserved_3;
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
  uint8_t st_mm[8][16];  // 10 significant bytes each
  uint8_t xmm[16][16];
  uint8_t reserved_4[48];
  uint8_t available[48];
};
static_assert(sizeof(CPUContextFxsave) == 512);

// The 108-byte image that FSAVE stores (the protected-mode 32-bit layout).
struct CPUContextFsave {
  uint16_t fcw;
  uint16_t reserved_1;
  uint16_t fsw;
  uint16_t reserved_2;
  uint16_t ftw;  // full tag word, 2 bits per physical register
  uint16_t reserved_3;
  uint32_t fpu_ip_off;
  uint16_t fpu_cs;
  uint16_t fop;  // 11 significant bits
  uint32_t fpu_dp_off;
  uint16_t fpu_ds;
  uint16_t reserved_4;
  uint8_t st[8][10];
};
static_assert(sizeof(CPUContextFsave) == 108);

struct CPUContextX86 {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t edi;
  uint32_t esi;
  uint32_t ebp;
  uint32_t esp;
  uint32_t eip;
  uint32_t eflags;
  uint16_t cs;
  uint16_t ds;
  uint16_t es;
  uint16_t fs;
  uint16_t gs;
  uint16_t ss;
  CPUContextFxsave fxsave;
  uint32_t dr0;
  uint32_t dr1;
  uint32_t dr2;
  uint32_t dr3;
  uint32_t dr4;  // repeats dr6
  uint32_t dr5;  // repeats dr7
  uint32_t dr6;
  uint32_t dr7;
};
static_assert(sizeof(CPUContextX86) == 596);

struct CPUContextX86_64 {
  // The bit of `enabled_features` that says `cet_u` holds the user-mode shadow stack.
  static constexpr uint64_t kXStateCetU = 1ull << 11;

  uint64_t rax;
  uint64_t rbx;
  uint64_t rcx;
  uint64_t rdx;
  uint64_t rdi;
  uint64_t rsi;
  uint64_t rbp;
  uint64_t rsp;
  uint64_t r8;
  uint64_t r9;
  uint64_t r10;
  uint64_t r11;
  uint64_t r12;
  uint64_t r13;
  uint64_t r14;
  uint64_t r15;
  uint64_t rip;
  uint64_t rflags;
  uint16_t cs;
  uint16_t fs;
  uint16_t gs;
  uint16_t padding;
  CPUContextFxsave fxsave;
  uint64_t dr0;
  uint64_t dr1;
  uint64_t dr2;
  uint64_t dr3;
  uint64_t dr4;  // repeats dr6
  uint64_t dr5;  // repeats dr7
  uint64_t dr6;
  uint64_t dr7;
  struct {
    uint64_t enabled_features;
    struct {
      uint64_t cetmsr;
      uint64_t ssp;  // shadow stack pointer
    } cet_u;
  } xstate;
};
static_assert(sizeof(CPUContextX86_64) == 752);
static_assert(offsetof(CPUContextX86_64, fxsave) == 152);

// One thread's registers: the architecture says which member of the union is set.
struct CPUContext {
  // eip or rip. Stops the process for an architecture without a context here.
  uint64_t InstructionPointer() const;
  // True for the 64-bit architectures; stops the process for unknown values.
  bool Is64Bit() const;

  CPUArchitecture architecture = kCPUArchitectureUnknown;
  union {
    CPUContextX86* x86;
    CPUContextX86_64* x86_64;
  };
};

// Intel's rules: a tag byte bit is set for every register whose 2-bit tag is not empty (3).
void FsaveToFxsave(const CPUContextFsave& fsave, CPUContextFxsave* fxsave);
// Rebuilds the full tag word from the register contents.
void FxsaveToFsave(const CPUContextFxsave& fxsave, CPUContextFsave* fsave);
// The full tag word for an abridged tag byte, the status word's TOP and the registers.
uint16_t FxsaveToFsaveTagWord(uint16_t fsw, uint8_t fxsave_tag, const uint8_t st_mm[8][16]);
// The abridged tag byte of a full tag word.
uint8_t FsaveToFxsaveTagWord(uint16_t fsave_tag);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_CPU_CONTEXT_H_
