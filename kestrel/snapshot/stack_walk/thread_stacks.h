// Every thread's stack of a snapshot, walked: the crashing thread from the
// exception's context (where it faulted), the others from their own.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_THREAD_STACKS_H_
#define KESTREL_SNAPSHOT_STACK_WALK_THREAD_STACKS_H_

#include <cstdint>
#include <vector>

#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/memory_snapshot.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/stack_walk/stack_walker.h"
#include "kestrel/snapshot/thread_snapshot.h"

namespace kestrel {

struct ThreadStack {
  uint64_t thread_id;
  bool crashed;
  // False for a context of another architecture: no frames then.
  bool walked;
  StackWalk walk;
};

// `exception` may be null. Threads keep their order.
std::vector<ThreadStack> WalkThreadStacks(const std::vector<const ThreadSnapshot*>& threads,
                                          const ExceptionSnapshot* exception,
                                          const std::vector<const ModuleSnapshot*>& modules,
                                          const std::vector<const MemorySnapshot*>& extra_memory,
                                          ModuleImageProvider* images);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_STACK_WALK_THREAD_STACKS_H_
