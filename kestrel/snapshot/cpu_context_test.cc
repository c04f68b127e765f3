/*
 * Checks the architecture queries and the x87 conversions in three ways. Handmade register values
 * cover each tag class, images stored by the processor serve as an independent reference, and a
 * handmade FSAVE image must survive a round trip. The processor test uses inline x87 assembly, so
 * it builds only for x86 targets.
 */
#include "kestrel/snapshot/cpu_context.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "gtest/gtest.h"

namespace kestrel {
namespace {

TEST(CPUContextTest, ArchitectureAnswers) {
  CPUContextX86_64 x86_64 = {};
  x86_64.rip = 0x7ff612345678;
  CPUContext context;
  context.architecture = kCPUArchitectureX86_64;
  context.x86_64 = &x86_64;
  EXPECT_TRUE(context.Is64Bit());
  EXPECT_EQ(context.InstructionPointer(), 0x7ff612345678u);

  CPUContextX86 x86 = {};
  x86.eip = 0x401000;
  context.architecture = kCPUArchitectureX86;
  context.x86 = &x86;
  EXPECT_FALSE(context.Is64Bit());
  EXPECT_EQ(context.InstructionPointer(), 0x401000u);

  for (CPUArchitecture wide :
       {kCPUArchitectureARM64, kCPUArchitectureMIPS64EL, kCPUArchitectureRISCV64}) {
    // Only the architecture changes here while the union still points at the x86 context; that is
    // enough because Is64Bit never reads the union.
    context.architecture = wide;
    EXPECT_TRUE(context.Is64Bit()) << wide;
  }
  for (CPUArchitecture narrow : {kCPUArchitectureARM, kCPUArchitectureMIPSEL}) {
    context.architecture = narrow;
    EXPECT_FALSE(context.Is64Bit()) << narrow;
  }
}

TEST(CPUContextDeathTest, UnknownArchitectureStops) {
  CPUContext context;
  // 99 matches no enumerator, so the switch falls to its default branch, whose NOTREACHED must end
  // the process.
  context.architecture = static_cast<CPUArchitecture>(99);
  context.x86 = nullptr;
  EXPECT_DEATH(context.Is64Bit(), "NOTREACHED");
}

// 80-bit extended values: 8 mantissa bytes, then sign and exponent.
void SetExtended(uint8_t out[16], uint64_t mantissa, uint16_t sign_exponent) {
  // Clears the six bytes past the 10-byte value, so the whole 16-byte slot is defined.
  memset(out, 0, 16);
  memcpy(out, &mantissa, 8);
  memcpy(out + 8, &sign_exponent, 2);
}

// Runs each value class through the tag rebuild at two TOP positions. The "empty" row holds a
// valid 1.0 but no abridged bit, showing that the bit wins over the contents.
TEST(CPUContextTest, FullTagWordFollowsTheRegisterContents) {
  struct Case {
    const char* what;
    uint64_t mantissa;
    uint16_t exponent;
    bool tagged;
    uint16_t tag;
  } cases[] = {
      {"+0.0", 0, 0, true, 1},
      {"-0.0", 0, 0x8000, true, 1},
      {"1.0", 1ull << 63, 0x3fff, true, 0},
      {"infinity", 1ull << 63, 0x7fff, true, 2},
      {"NaN", 0xc000000000000000ull, 0xffff, true, 2},
      {"denormal", 1, 0, true, 2},
      {"unnormal", 1, 0x3fff, true, 2},
      {"empty", 1ull << 63, 0x3fff, false, 3},
  };
  // TOP 0 makes stack and physical numbers equal, which would hide a mix-up between them; TOP 3
  // exposes it.
  for (int top : {0, 3}) {
    for (const Case& c : cases) {
      uint8_t st_mm[8][16] = {};
      // Put the value in stack register 0; it is physical register TOP.
      SetExtended(st_mm[0], c.mantissa, c.exponent);
      const uint8_t abridged = c.tagged ? static_cast<uint8_t>(1 << top) : 0;
      // TOP occupies bits 11 to 13 of the status word, so 3 becomes 0x1800.
      const uint16_t fsw = static_cast<uint16_t>(top << 11);
      const uint16_t full = FxsaveToFsaveTagWord(fsw, abridged, st_mm);
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(top);
      EXPECT_EQ((full >> (top * 2)) & 3, c.tag);
      // Every register without its abridged bit is empty.
      for (int physical = 0; physical < 8; ++physical) {
        if (physical != top) {
          EXPECT_EQ((full >> (physical * 2)) & 3, 3);
        }
      }
      // Converting back must give the starting byte, whichever class the full tag named.
      EXPECT_EQ(FsaveToFxsaveTagWord(full), abridged);
    }
  }
}

// The processor itself is the independent source: the same x87 state stored
// both ways must convert into each other.
struct X87Images {
  // FXSAVE faults on an operand that is not 16-byte aligned; FSAVE has no such need.
  alignas(16) CPUContextFxsave fxsave;
  CPUContextFsave fsave;
};

__attribute__((noinline)) void CaptureX87(X87Images* images) {
  static const double kInfinity = std::numeric_limits<double>::infinity();
  static const double kOne = 1.0;
  static const double kPi = 3.14159;
  static const float kTiny = 1e-30f;
  // Five loads after fninit move TOP from 0 down to 3. Physical registers 7 to 3 then hold 1.0,
  // 0.0, infinity, the tiny value and the squared pi, giving a full tag word of 0x183F and an
  // abridged 0xF8. The fxsave must come first, because fnsave reinitializes the x87 unit after
  // storing.
  asm volatile(
      "fninit\n\t"
      "fldl %[one]\n\t"
      "fldz\n\t"
      "fldl %[inf]\n\t"
      "flds %[tiny]\n\t"
      "fldl %[pi]\n\t"
      "fmul %%st(0), %%st(0)\n\t"
      "fxsave %[fx]\n\t"
      "fnsave %[fs]\n\t"
      "fninit\n\t"
      : [fx] "=m"(images->fxsave), [fs] "=m"(images->fsave)
      : [one] "m"(kOne), [inf] "m"(kInfinity), [pi] "m"(kPi), [tiny] "m"(kTiny)
      : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}

TEST(CPUContextTest, ConversionsMatchTheProcessorsOwnImages) {
  X87Images images;
  // A nonzero fill keeps bytes that were never stored from passing as zeros.
  memset(&images, 0xcc, sizeof(images));
  CaptureX87(&images);
  const CPUContextFxsave& fx = images.fxsave;
  const CPUContextFsave& fs = images.fsave;
  ASSERT_EQ(fx.fcw, fs.fcw);
  ASSERT_EQ((fx.fsw >> 11) & 7, 3) << "five loads leave TOP at 3";

  CPUContextFsave converted;
  FxsaveToFsave(fx, &converted);
  EXPECT_EQ(converted.fcw, fs.fcw);
  EXPECT_EQ(converted.fsw, fs.fsw);
  EXPECT_EQ(converted.ftw, fs.ftw) << std::hex << converted.ftw << " vs " << fs.ftw;
  // AMD processors leave the instruction and data pointers out of FXSAVE
  // unless an exception is pending; compare them only where both carry them.
  const bool fxsave_has_pointers = fx.fpu_ip != 0 || fx.fpu_dp != 0;
  if (fxsave_has_pointers) {
    EXPECT_EQ(converted.fpu_ip_off, fs.fpu_ip_off);
    EXPECT_EQ(converted.fpu_cs, fs.fpu_cs);
    // Only the low 11 bits of the FSAVE opcode field are significant, so the others are masked off
    // before comparing.
    EXPECT_EQ(converted.fop, fs.fop & 0x7ff);
    EXPECT_EQ(converted.fpu_dp_off, fs.fpu_dp_off);
    EXPECT_EQ(converted.fpu_ds, fs.fpu_ds);
  }
  EXPECT_EQ(memcmp(converted.st, fs.st, sizeof(fs.st)), 0);
  // ORing the reserved words checks them all at once: the result is zero only if each one is.
  EXPECT_EQ(
      converted.reserved_1 | converted.reserved_2 | converted.reserved_3 | converted.reserved_4, 0);

  CPUContextFxsave back;
  // The fill proves that FsaveToFxsave clears the fields it has no source for; the zero checks
  // below depend on it.
  memset(&back, 0xcc, sizeof(back));
  FsaveToFxsave(fs, &back);
  EXPECT_EQ(back.fcw, fx.fcw);
  EXPECT_EQ(back.fsw, fx.fsw);
  EXPECT_EQ(back.ftw, fx.ftw);
  if (fxsave_has_pointers) {
    EXPECT_EQ(back.fpu_ip, fx.fpu_ip);
    EXPECT_EQ(back.fpu_cs, fx.fpu_cs);
    EXPECT_EQ(back.fpu_dp, fx.fpu_dp);
    EXPECT_EQ(back.fpu_ds, fx.fpu_ds);
  }
  EXPECT_EQ(back.mxcsr, 0u);
  EXPECT_EQ(back.mxcsr_mask, 0u);
  for (int i = 0; i < 8; ++i) {
    // Only the 10 value bytes can match the processor's image; the remaining six must be zero from
    // the conversion's own clearing.
    EXPECT_EQ(memcmp(back.st_mm[i], fx.st_mm[i], 10), 0) << i;
    for (int j = 10; j < 16; ++j) EXPECT_EQ(back.st_mm[i][j], 0) << i;
  }
  // Scans from the first xmm byte to the end of the image, reserved and available areas included.
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(&back.xmm);
  for (size_t i = 0; i < sizeof(back) - offsetof(CPUContextFxsave, xmm); ++i) {
    ASSERT_EQ(tail[i], 0) << i;
  }
}

TEST(CPUContextTest, PointerFieldsSurviveBothWays) {
  CPUContextFsave fsave = {};
  fsave.fcw = 0x037f;
  fsave.fsw = 0x3800;  // TOP 7
  // The top two bits are 00, valid, and the other seven pairs are 11, empty, so the abridged byte
  // is 1 << 7 = 0x80.
  fsave.ftw = 0x3fff;  // only physical register 7 in use
  fsave.fpu_ip_off = 0x12345678;
  fsave.fpu_cs = 0x0023;
  fsave.fop = 0x05d9;
  fsave.fpu_dp_off = 0x9abcdef0;
  fsave.fpu_ds = 0x002b;
  uint8_t one[16];
  SetExtended(one, 1ull << 63, 0x3fff);
  // With TOP 7, st[0] is physical register 7. It must hold a normal number such as 1.0, or the
  // rebuilt tag would not be 00.
  memcpy(fsave.st[0], one, 10);

  CPUContextFxsave fxsave;
  FsaveToFxsave(fsave, &fxsave);
  EXPECT_EQ(fxsave.ftw, 0x80);
  EXPECT_EQ(fxsave.fop, 0x05d9);
  EXPECT_EQ(fxsave.fpu_cs, 0x0023);
  EXPECT_EQ(fxsave.fpu_ip, 0x12345678u);
  EXPECT_EQ(fxsave.fpu_dp, 0x9abcdef0u);
  EXPECT_EQ(fxsave.fpu_ds, 0x002b);

  CPUContextFsave back;
  FxsaveToFsave(fxsave, &back);
  // A whole-image compare works because the reserved words start as zero and the conversion leaves
  // them zero.
  EXPECT_EQ(memcmp(&back, &fsave, sizeof(fsave)), 0);
}

}  // namespace
}  // namespace kestrel
