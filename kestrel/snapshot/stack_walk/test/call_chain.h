// A thread stopped three calls deep in a hand-built image, with every frame
// known: the walker's tests take it as it is or damage one part of it, and
// the fuzzer starts from it.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_TEST_CALL_CHAIN_H_
#define KESTREL_SNAPSHOT_STACK_WALK_TEST_CALL_CHAIN_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/stack_walk/test/pe_image_builder.h"

namespace kestrel::test {

constexpr uint64_t kBase = 0x180000000;
constexpr uint64_t kStack = 0x10000;
constexpr uint64_t kStackSize = 0x2000;
// Outer's entry stack pointer; everything below is laid out from it.
constexpr uint64_t kEntry = kStack + 0x1F00;

// Unwind code words: offset in the prologue, operation, operation info.
constexpr uint16_t Code(uint8_t offset, uint8_t op, uint8_t info) {
  return static_cast<uint16_t>(offset | (op | info << 4) << 8);
}
constexpr uint8_t kPush = 0, kAllocLarge = 1, kAllocSmall = 2, kSetFpreg = 3, kSaveNonvol = 4,
                  kMachframe = 10;
constexpr uint8_t kRbx = 3, kRbp = 5, kRsi = 6;

// Three functions calling one another, as a compiler lays them out:
//   Inner  [0x1000, 0x1040): push rbx; sub rsp, 0x20; ...; add rsp, 0x20; pop rbx; ret
//   Middle [0x1100, 0x1180): push rbp; sub rsp, 0x30; lea rbp, [rsp+0x10]; (alloca);
//                            call Inner at 0x1120
//   Outer  [0x1200, 0x1280) with its body [0x1280, 0x1300) in a chained entry:
//                            push rsi; sub rsp, 0x100; mov [rsp+0x28], rdi; call Middle at 0x12A0
// and a few more for the other cases.
struct CallChain {
  PeImageBuilder image;
  std::vector<uint8_t> stack = std::vector<uint8_t>(kStackSize);
  CPUContextX86_64 context = {};

  void Stack64(uint64_t address, uint64_t value) { memcpy(&stack[address - kStack], &value, 8); }

  CallChain() {
    image.Put(0x1000, {0x53, 0x48, 0x83, 0xEC, 0x20});
    image.Put(0x1030, {0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3});
    image.Unwind(0x4000, 0, 5, 0, {Code(5, kAllocSmall, 3), Code(1, kPush, kRbx)});
    image.Function(0x1000, 0x1040, 0x4000);

    image.Put(0x1120, {0xE8, 0xDB, 0xFE, 0xFF, 0xFF});
    image.Unwind(0x4040, 0, 10, kRbp | 1 << 4,
                 {Code(10, kSetFpreg, 0), Code(5, kAllocSmall, 5), Code(1, kPush, kRbp)});
    image.Function(0x1100, 0x1180, 0x4040);

    image.Put(0x12A0, {0xE8, 0x5B, 0xFE, 0xFF, 0xFF});
    image.Unwind(0x4080, 0, 13, 0,
                 {Code(13, kSaveNonvol, kRbp), 0x28 / 8, Code(8, kAllocLarge, 0), 0x100 / 8,
                  Code(1, kPush, kRsi)});
    image.Function(0x1200, 0x1280, 0x4080);
    image.Unwind(0x40C0, 4, 0, 0, {}, {0x1200, 0x1280, 0x4080});
    image.Function(0x1280, 0x1300, 0x40C0);

    // Trap [0x1400, 0x1410): entered by the processor, a machine frame.
    image.Unwind(0x4100, 0, 0, 0, {Code(0, kMachframe, 0)});
    image.Function(0x1400, 0x1410, 0x4100);
    // Spin [0x1600, 0x1610): calls itself at 0x1600, no prologue.
    image.Put(0x1600, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF});
    image.Unwind(0x4140, 0, 0, 0, {});
    image.Function(0x1600, 0x1610, 0x4140);
    image.Function(0x1700, 0x1710, 0x9000);  // unwind data outside the image
    image.Unwind(0x4180, 4, 0, 0, {}, {0x1800, 0x1810, 0x4180});
    image.Function(0x1800, 0x1810, 0x4180);  // a chain back to itself
    image.Put(0x5FF8, {1, 0, 255, 0});
    image.Function(0x1900, 0x1910, 0x5FF8);  // codes running off .rdata
    image.Unwind(0x41C0, 0, 0, kRbx, {Code(0, kSetFpreg, 0)});
    image.Function(0x1A00, 0x1A10, 0x41C0);  // a frame register below the stack pointer

    // Start [0x1300, 0x1340): its frame in rbp (which Outer saved with a mov),
    // calls Outer at 0x1300, its return address is 0.
    image.Put(0x1300, {0xE8, 0xFB, 0xFE, 0xFF, 0xFF});
    image.Unwind(0x4200, 0, 0, kRbp, {Code(0, kSetFpreg, 0)});
    image.Function(0x1300, 0x1340, 0x4200);
    // Tail [0x1B00, 0x1B10): sub rsp, 0x28; ...; a call that never returns as its
    // last instruction, so the return address is Next's first byte.
    image.Put(0x1B0B, {0xE8, 0xF0, 0xF4, 0xFF, 0xFF});
    image.Unwind(0x4240, 0, 4, 0, {Code(4, kAllocSmall, 4)});
    image.Function(0x1B00, 0x1B10, 0x4240);
    image.Unwind(0x4280, 0, 0, 0, {});
    image.Function(0x1B10, 0x1B20, 0x4280);
    image.CoffSymbol("Tail", 0x1B00);
    image.CoffSymbol("Next", 0x1B10);

    image.CoffSymbol("Inner", 0x1000);
    image.CoffSymbol("_ZN5outer6MiddleEv", 0x1100);
    image.Export("Outer", 0x1200);

    // Outer's frame: return address into Start, rsi pushed, 0x100 allocated,
    // Start's rbp saved; Start's return address 0.
    Stack64(kEntry, kBase + 0x1305);
    Stack64(kEntry + 8, 0);
    Stack64(kEntry - 0x108 + 0x28, kEntry + 8);
    // Middle's: return into Outer, rbp pushed, 0x30 allocated, 0x40 of alloca.
    Stack64(kEntry - 0x110, kBase + 0x12A5);
    Stack64(kEntry - 0x118, 0x7D1);
    // Inner's: return into Middle, rbx pushed, 0x20 allocated.
    Stack64(kEntry - 0x190, kBase + 0x1125);
    context.rip = kBase + 0x1010;
    context.rsp = kEntry - 0x1B8;
    context.rbp = kEntry - 0x138;
  }
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_STACK_WALK_TEST_CALL_CHAIN_H_
