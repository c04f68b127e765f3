// The walker over a hand-built image and stack whose every frame is known:
// each kind of unwind code, chained entries, frame registers, machine frames,
// leaf functions, prologues and epilogues; the fallbacks when an image is
// missing or its unwind data is hostile; and the walk's ends.
#include "kestrel/snapshot/stack_walk/stack_walker.h"

#include <functional>

#include "gtest/gtest.h"
#include "kestrel/snapshot/stack_walk/test/call_chain.h"
#include "kestrel/snapshot/stack_walk/test/fake_module.h"
#include "kestrel/snapshot/stack_walk/test/pe_image_builder.h"

namespace kestrel {
namespace {

using test::PeImageBuilder;

using Fixture = test::CallChain;
using test::kBase;
using test::kEntry;
using test::kStack;
using test::kStackSize;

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
