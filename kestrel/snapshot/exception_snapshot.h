#ifndef KESTREL_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_EXCEPTION_SNAPSHOT_H_

#include <cstdint>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/memory_snapshot.h"

namespace kestrel {

// The exception that caused the snapshot.
class ExceptionSnapshot {
 public:
  virtual ~ExceptionSnapshot() = default;

  // The faulting thread's registers at the fault.
  virtual const CPUContext* Context() const = 0;
  virtual uint64_t ThreadID() const = 0;
  // The exception code.
  virtual uint32_t Exception() const = 0;
  // The exception flags.
  virtual uint32_t ExceptionInfo() const = 0;
  virtual uint64_t ExceptionAddress() const = 0;
  // The exception's parameters.
  virtual const std::vector<uint64_t>& Codes() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
