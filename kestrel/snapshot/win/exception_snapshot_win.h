/*
 * Holds what a snapshot reports about one exception: thread, code, flags, address, codes, CPU
 * context and extra memory. Initialize must run before the accessors have anything to report,
 * since the scalar members start at 0. The inline accessors then hand out the stored members
 * without touching the target process again.
 */
#ifndef KESTREL_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_
#define KESTREL_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_

#include <memory>
#include <vector>

#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/memory_snapshot_generic.h"
#include "kestrel/snapshot/win/process_reader_win.h"

namespace kestrel {

// The code of a dump a client asks for on behalf of another thread, without crashing.
constexpr uint32_t kSimulatedExceptionCode = 0x0CCA11ED;

class ExceptionSnapshotWin final : public ExceptionSnapshot {
 public:
  ExceptionSnapshotWin() = default;
  ExceptionSnapshotWin(const ExceptionSnapshotWin&) = delete;
  ExceptionSnapshotWin& operator=(const ExceptionSnapshotWin&) = delete;
  ~ExceptionSnapshotWin() override = default;

  bool Initialize(ProcessReaderWin* process_reader, uint32_t thread_id,
                  WinVMAddress exception_pointers, uint32_t* budget_remaining);

  // Points into this object, so the result must not be used after the snapshot is destroyed.
  const CPUContext* Context() const override { return &context_; }
  uint64_t ThreadID() const override { return thread_id_; }
  uint32_t Exception() const override { return exception_code_; }
  // Returns the exception's flags, despite the broader name; the address and codes have their own
  // accessors.
  uint32_t ExceptionInfo() const override { return exception_flags_; }
  uint64_t ExceptionAddress() const override { return exception_address_; }
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  template <typename Traits>
  bool InitializeFromRecords(ProcessReaderWin* process_reader, WinVMAddress exception_pointers);

  // The two layouts share storage, so only one may be in use at a time.
  union {
    CPUContextX86 x86;
    CPUContextX86_64 x86_64;
  } context_union_;
  CPUContext context_;
  std::vector<uint64_t> codes_;
  // Owns the extra regions, which are freed with the snapshot.
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  uint64_t thread_id_ = 0;
  uint64_t exception_address_ = 0;
  uint32_t exception_flags_ = 0;
  uint32_t exception_code_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_
