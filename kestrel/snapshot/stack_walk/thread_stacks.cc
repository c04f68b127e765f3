/*
 * Pools the threads' stacks and the extra ranges in one StackMemory, then walks each thread that
 * has a usable x86-64 context against that pool. A thread without one still gets an entry, with
 * walked false, so stacks[i] belongs to threads[i].
 */
#include "kestrel/snapshot/stack_walk/thread_stacks.h"

namespace kestrel {

std::vector<ThreadStack> WalkThreadStacks(const std::vector<const ThreadSnapshot*>& threads,
                                          const ExceptionSnapshot* exception,
                                          const std::vector<const ModuleSnapshot*>& modules,
                                          const std::vector<const MemorySnapshot*>& extra_memory,
                                          ModuleImageProvider* images) {
  StackMemory memory;
  for (const ThreadSnapshot* thread : threads) {
    if (thread->Stack()) memory.Add(thread->Stack());
  }
  for (const MemorySnapshot* range : extra_memory) memory.Add(range);
  // The walker is given the pool's address, so memory has to outlive its use.
  const StackWalkerX86_64 walker(modules, images, &memory);

  std::vector<ThreadStack> stacks;
  for (const ThreadSnapshot* thread : threads) {
    ThreadStack stack = {thread->ThreadID(), false, false, {}};
    stack.crashed = exception && exception->ThreadID() == thread->ThreadID();
    // The crashing thread's own context is where the handler caught it.
    const CPUContext* context = stack.crashed ? exception->Context() : thread->Context();
    // A null exception context is not replaced by the crashing thread's own.
    if (context && context->architecture == kCPUArchitectureX86_64 && context->x86_64) {
      stack.walk = walker.Walk(*context->x86_64);
      stack.walked = true;
    }
    stacks.push_back(std::move(stack));
  }
  return stacks;
}

}  // namespace kestrel
