// The walker over a hand-built image and stack whose every frame is known:
// each kind of unwind code, chained entries, frame registers, machine frames,
// leaf functions, prologues and epilogues; the fallbacks when an image is
// missing or its unwind data is hostile; and the walk's ends.
#include "kestrel/snapshot/stack_walk/stack_walker.h"

#include <functional>

#include "gtest/gtest.h"
#include "kestrel/snapshot/stack_walk/test/fake_module.h"
#include "kestrel/snapshot/stack_walk/test/pe_image_builder.h"

namespace kestrel {
namespace {

using test::PeImageBuilder;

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
struct Fixture {
  PeImageBuilder image;
  std::vector<uint8_t> stack = std::vector<uint8_t>(kStackSize);
  CPUContextX86_64 context = {};

  void Stack64(uint64_t address, uint64_t value) { memcpy(&stack[address - kStack], &value, 8); }

  Fixture() {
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

struct Expected {
  uint64_t instruction;
  uint64_t stack_pointer;
  FrameTrust trust;
};

struct Walked {
  StackWalk walk;
  std::vector<std::string> symbols;
};

Walked WalkFixture(Fixture& fixture, bool with_image = true) {
  static test::FakeModule module("C:\\app\\a.dll", kBase, PeImageBuilder::kSizeOfImage);
  test::FakeImages images;
  if (with_image) {
    EXPECT_TRUE(images.Add(&module, fixture.image.Build()));
  }
  StackMemory memory;
  memory.Add(kStack, fixture.stack);
  StackWalkerX86_64 walker({&module}, &images, &memory);
  Walked walked{walker.Walk(fixture.context), {}};
  for (const StackFrame& frame : walked.walk.frames) {
    walked.symbols.push_back(FrameSymbolText(Symbolize(frame, &images)));
  }
  return walked;
}

void ExpectFrames(const Walked& walked, const std::vector<Expected>& expected, WalkEnd end,
                  const std::string& name) {
  ASSERT_EQ(walked.walk.frames.size(), expected.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    const StackFrame& frame = walked.walk.frames[i];
    EXPECT_EQ(frame.instruction, expected[i].instruction) << name << " frame " << i;
    EXPECT_EQ(frame.stack_pointer, expected[i].stack_pointer) << name << " frame " << i;
    EXPECT_EQ(FrameTrustName(frame.trust), std::string(FrameTrustName(expected[i].trust)))
        << name << " frame " << i;
  }
  EXPECT_EQ(WalkEndName(walked.walk.end), std::string(WalkEndName(end))) << name;
}

const Expected kMiddle = {kBase + 0x1125, kEntry - 0x188, FrameTrust::kUnwindTable};
const Expected kOuter = {kBase + 0x12A5, kEntry - 0x108, FrameTrust::kUnwindTable};
// Found only through Outer's chained entry, which undoes Outer's prologue.
const Expected kStart = {kBase + 0x1305, kEntry + 8, FrameTrust::kUnwindTable};

TEST(StackWalkerTest, UnwindTablesGiveEveryFrame) {
  struct Case {
    const char* name;
    std::function<void(Fixture*)> setup;
    Expected first;
  };
  const Case cases[] = {
      {"in the body", [](Fixture*) {}, {kBase + 0x1010, kEntry - 0x1B8, FrameTrust::kContext}},
      {"part-way through the prologue: only the push is undone",
       [](Fixture* f) {
         f->context.rip = kBase + 0x1001;
         f->context.rsp = kEntry - 0x198;
       },
       {kBase + 0x1001, kEntry - 0x198, FrameTrust::kContext}},
      {"in the epilogue: the rest of it is run",
       [](Fixture* f) { f->context.rip = kBase + 0x1030; },
       {kBase + 0x1030, kEntry - 0x1B8, FrameTrust::kContext}},
      {"after the epilogue's pop",
       [](Fixture* f) {
         f->context.rip = kBase + 0x1035;
         f->context.rsp = kEntry - 0x190;
       },
       {kBase + 0x1035, kEntry - 0x190, FrameTrust::kContext}},
      {"a leaf function without an entry",
       [](Fixture* f) {
         f->context.rip = kBase + 0x1500;
         f->context.rsp = kEntry - 0x190;
       },
       {kBase + 0x1500, kEntry - 0x190, FrameTrust::kContext}},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    c.setup(&fixture);
    Walked walked = WalkFixture(fixture);
    ExpectFrames(walked, {c.first, kMiddle, kOuter, kStart}, WalkEnd::kStackEnd, c.name);
  }
}

TEST(StackWalkerTest, MachineFrameAndSymbols) {
  Fixture fixture;
  // The processor pushed Inner's rip and rsp before entering Trap.
  const uint64_t trap_rsp = kEntry - 0x400;
  fixture.Stack64(trap_rsp, kBase + 0x1010);
  fixture.Stack64(trap_rsp + 24, kEntry - 0x1B8);
  fixture.context.rip = kBase + 0x1404;
  fixture.context.rsp = trap_rsp;
  Walked walked = WalkFixture(fixture);
  ExpectFrames(walked,
               {{kBase + 0x1404, trap_rsp, FrameTrust::kContext},
                {kBase + 0x1010, kEntry - 0x1B8, FrameTrust::kUnwindTable},
                kMiddle,
                kOuter,
                kStart},
               WalkEnd::kStackEnd, "machine frame");
  EXPECT_EQ(walked.symbols, (std::vector<std::string>{"a.dll+0x1404", "a.dll!Inner+0x10",
                                                      "a.dll!outer::Middle()+0x25",
                                                      "a.dll!Outer+0xa5", "a.dll+0x1305"}));
}

// A call that never returns can be a function's last instruction: its return
// address is the next function's first byte, and belongs to the caller.
TEST(StackWalkerTest, ReturnAddressAfterTheLastInstruction) {
  Fixture fixture;
  fixture.Stack64(kEntry - 0x190, kBase + 0x1B10);
  fixture.Stack64(kEntry - 0x188 + 0x28, 0);
  fixture.Stack64(kEntry - 0x188, kBase + 0x1125);  // where Next's unwind data would lead
  Walked walked = WalkFixture(fixture);
  ExpectFrames(walked,
               {{kBase + 0x1010, kEntry - 0x1B8, FrameTrust::kContext},
                {kBase + 0x1B10, kEntry - 0x188, FrameTrust::kUnwindTable}},
               WalkEnd::kStackEnd, "noreturn call");
  EXPECT_EQ(walked.symbols[1], "a.dll!Tail+0x10");
}

TEST(StackWalkerTest, FallbacksWithoutAnImage) {
  {
    // The rbp chain: two frames, then a zero rbp.
    Fixture fixture;
    fixture.stack.assign(kStackSize, 0);
    const uint64_t rsp = kStack + 0x100;
    fixture.Stack64(rsp + 0x20, rsp + 0x60);
    fixture.Stack64(rsp + 0x28, kBase + 0x1125);
    fixture.Stack64(rsp + 0x68, kBase + 0x12A5);
    fixture.context.rsp = rsp;
    fixture.context.rbp = rsp + 0x20;
    ExpectFrames(WalkFixture(fixture, false),
                 {{kBase + 0x1010, rsp, FrameTrust::kContext},
                  {kBase + 0x1125, rsp + 0x30, FrameTrust::kFramePointer},
                  {kBase + 0x12A5, rsp + 0x70, FrameTrust::kFramePointer}},
                 WalkEnd::kNoCaller, "frame pointer");
    // An rbp left by a caller would skip the return address below it.
    fixture.Stack64(rsp + 0x8, kBase + 0x1125);
    ExpectFrames(WalkFixture(fixture, false),
                 {{kBase + 0x1010, rsp, FrameTrust::kContext},
                  {kBase + 0x1125, rsp + 0x10, FrameTrust::kScan},
                  {kBase + 0x1125, rsp + 0x30, FrameTrust::kFramePointer},
                  {kBase + 0x12A5, rsp + 0x70, FrameTrust::kFramePointer}},
                 WalkEnd::kNoCaller, "frame pointer of a caller");
  }
  {
    // No frame pointer: the first slots that point into the module.
    Fixture fixture;
    fixture.context.rbp = 0;
    Walked walked = WalkFixture(fixture, false);
    ExpectFrames(walked,
                 {{kBase + 0x1010, kEntry - 0x1B8, FrameTrust::kContext},
                  {kBase + 0x1125, kEntry - 0x188, FrameTrust::kScan},
                  {kBase + 0x12A5, kEntry - 0x108, FrameTrust::kScan},
                  {kBase + 0x1305, kEntry + 8, FrameTrust::kScan}},
                 WalkEnd::kNoCaller, "scan");
    EXPECT_EQ(walked.symbols[1], "a.dll+0x1125");
  }
}

// Unwind data that lies ends the table's part of the walk, never the walk:
// the scan takes over, and with the image only slots just after a call count.
TEST(StackWalkerTest, HostileUnwindDataFallsBackToTheScan) {
  for (uint64_t function : {0x1700, 0x1800, 0x1900}) {
    Fixture fixture;
    fixture.context.rip = kBase + function + 4;
    // Not after a call: the scan passes it by.
    fixture.Stack64(kEntry - 0x1B8, kBase + 0x1010);
    Walked walked = WalkFixture(fixture);
    ExpectFrames(walked,
                 {{kBase + function + 4, kEntry - 0x1B8, FrameTrust::kContext},
                  {kBase + 0x1125, kEntry - 0x188, FrameTrust::kScan},
                  kOuter,
                  kStart},
                 WalkEnd::kStackEnd, "function at " + std::to_string(function));
  }
}

TEST(StackWalkerTest, WalkEnds) {
  {
    Fixture fixture;
    fixture.context.rip = kBase + 0x1A04;
    fixture.context.rbx = kStack + 0x10;
    fixture.Stack64(kStack + 0x10, kBase + 0x1125);
    ExpectFrames(WalkFixture(fixture), {{kBase + 0x1A04, kEntry - 0x1B8, FrameTrust::kContext}},
                 WalkEnd::kStackNotRising, "caller's stack below the callee's");
  }
  {
    // Endless recursion, one return address per slot.
    Fixture fixture;
    for (uint64_t at = kStack; at < kStack + kStackSize; at += 8)
      fixture.Stack64(at, kBase + 0x1605);
    fixture.context.rip = kBase + 0x1605;
    fixture.context.rsp = kStack;
    Walked walked = WalkFixture(fixture);
    EXPECT_EQ(walked.walk.frames.size(), StackWalkerX86_64::kDefaultFrameLimit);
    EXPECT_EQ(walked.walk.end, WalkEnd::kFrameLimit);
  }
  {
    // A stack pointer outside the dump's memory.
    Fixture fixture;
    fixture.context.rsp = 0x7FF00000;
    fixture.context.rbp = 0;
    ExpectFrames(WalkFixture(fixture), {{kBase + 0x1010, 0x7FF00000, FrameTrust::kContext}},
                 WalkEnd::kNoCaller, "stack not in the dump");
  }
}

}  // namespace
}  // namespace kestrel
