/*
 * Builds a made-up dump from each fuzzer input, walks all its threads through WalkThreadStacks,
 * and aborts when a result breaks a rule that must hold for any input. The modules, threads,
 * exception and extra memory belong to locals of a single run, while the walker gets lists of raw
 * pointers to them, so the owners have to outlive both the walk and the checks. Check then takes
 * each walk with the context it should have started from and symbolizes its frames using the same
 * images, so the naming code is exercised on the same input.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/minidump/test/test_process_snapshot.h"
#include "kestrel/snapshot/stack_walk/stack_walker.h"
#include "kestrel/snapshot/stack_walk/test/fake_module.h"
#include "kestrel/snapshot/stack_walk/thread_stacks.h"
#include "testing/fuzzing/stack_walk_input.h"

namespace {

using fuzzing::StackWalkInput;

std::unique_ptr<kestrel::test::TestMemorySnapshot> Memory(uint64_t address,
                                                          const std::string& bytes) {
  return std::make_unique<kestrel::test::TestMemorySnapshot>(
      address, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// What every walk must be, whatever the dump and the images say: it starts
// at the context, each caller's stack lies above its callee's, it stops at
// the frame limit, and what it names lies inside the module named.
void Check(const kestrel::StackWalk& walk, const kestrel::CPUContextX86_64& context,
           kestrel::ModuleImageProvider* images) {
  const std::vector<kestrel::StackFrame>& frames = walk.frames;
  // The empty test comes first because frames[0] is read further on. Frame count and end reason
  // must agree both ways: a walk with exactly the limit has to report kFrameLimit, and a shorter
  // one must not.
  if (frames.empty() || frames.size() > kestrel::StackWalkerX86_64::kDefaultFrameLimit ||
      (walk.end == kestrel::WalkEnd::kFrameLimit) !=
          (frames.size() == kestrel::StackWalkerX86_64::kDefaultFrameLimit) ||
      frames[0].instruction != context.rip || frames[0].stack_pointer != context.rsp) {
    std::abort();
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const kestrel::StackFrame& frame = frames[i];
    // Equal stack pointers abort too: each step has to move up the stack.
    if (i > 0 && frame.stack_pointer <= frames[i - 1].stack_pointer) std::abort();
    // One unsigned comparison covers both bounds. For a module at 0x1000 of size 0x100, 0x10FF
    // passes, 0x1100 gives 0x100 and aborts, and 0xFFF wraps to a huge value and aborts.
    if (frame.module && frame.instruction - frame.module->Address() >= frame.module->Size()) {
      std::abort();
    }
    const kestrel::FrameSymbol symbol = kestrel::Symbolize(frame, images);
    // Subtracting function_offset from module_offset gives where the function starts in its
    // module, so a larger function_offset would put that start before the module.
    if (!symbol.function.empty() && symbol.function_offset > symbol.module_offset) std::abort();
    (void)kestrel::FrameSymbolText(symbol);
  }
}

}  // namespace

// The input is a dump's threads and memory and the module files it leads to
// (see stack_walk_input.h); every thread is walked as the crash tools do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StackWalkInput input = StackWalkInput::Read(data, size);

  std::vector<std::unique_ptr<kestrel::test::FakeModule>> modules;
  std::vector<const kestrel::ModuleSnapshot*> module_list;
  kestrel::test::FakeImages images;
  for (size_t i = 0; i < input.modules.size(); ++i) {
    const StackWalkInput::Module& module = input.modules[i];
    // Each module is its own heap object, so the raw pointers kept in module_list and images stay
    // good when this vector grows.
    modules.push_back(
        std::make_unique<kestrel::test::FakeModule>("C:\\fuzz\\module" + std::to_string(i) + ".dll",
                                                    StackWalkInput::kModuleBases[i], module.size));
    module_list.push_back(modules.back().get());
    // An image the reader refuses is a module without its file.
    if (!module.image.empty()) (void)images.Add(modules.back().get(), module.image);
  }

  std::vector<std::unique_ptr<kestrel::test::TestThreadSnapshot>> threads;
  std::vector<const kestrel::ThreadSnapshot*> thread_list;
  for (size_t i = 0; i < input.threads.size(); ++i) {
    auto thread = std::make_unique<kestrel::test::TestThreadSnapshot>();
    // Ids start at 1, so the exception's thread_id of 1 below means the thread at index 0.
    thread->id = i + 1;
    thread->context_x86_64 = input.threads[i].context;
    thread->stack = Memory(StackWalkInput::StackAddress(i), input.threads[i].stack);
    // The raw pointer has to be taken before the move on the next line empties `thread`.
    thread_list.push_back(thread.get());
    threads.push_back(std::move(thread));
  }
  // That thread's walk still goes through Check, so it must hold at least the context frame.
  if (input.last_stack_unreadable) threads.back()->stack->set_should_fail(true);

  std::unique_ptr<kestrel::test::TestExceptionSnapshot> exception;
  if (input.exception) {
    exception = std::make_unique<kestrel::test::TestExceptionSnapshot>();
    exception->thread_id = 1;
    exception->context_x86_64 = *input.exception;
  }
  std::vector<std::unique_ptr<kestrel::test::TestMemorySnapshot>> extra;
  std::vector<const kestrel::MemorySnapshot*> extra_list;
  if (input.extra) {
    // The offset counts from the first thread's stack: if that stack has 0x100 bytes, offset 0x100
    // begins right where it ends and a smaller one overlaps it.
    extra.push_back(
        Memory(StackWalkInput::StackAddress(0) + input.extra->offset, input.extra->bytes));
    extra_list.push_back(extra.back().get());
  }

  const std::vector<kestrel::ThreadStack> stacks =
      kestrel::WalkThreadStacks(thread_list, exception.get(), module_list, extra_list, &images);
  // Checked before the loop, which uses the same index for stacks and input.threads.
  if (stacks.size() != threads.size()) std::abort();
  for (size_t i = 0; i < stacks.size(); ++i) {
    // With an exception and three threads, `crashed` must read true, false, false; without one,
    // false throughout.
    if (!stacks[i].walked || stacks[i].crashed != (exception && i == 0)) std::abort();
    // A crashed thread is walked from the exception's context, not its own. The dereference relies
    // on the check above, which lets `crashed` through only when there is an exception.
    Check(stacks[i].walk, stacks[i].crashed ? *input.exception : input.threads[i].context, &images);
  }
  return 0;
}
