/*
 * Builds the exception part of a snapshot from the EXCEPTION_POINTERS of the target process.
 * Initialize checks that the thread exists, has InitializeFromRecords read the exception and
 * registers at the target's pointer width, and then captures memory around the instruction pointer
 * and the other registers. The records may shift the blame to another thread, so everything after
 * them goes by thread_id_, not by the argument. ExtraMemory hands out what was captured.
 */
#include "kestrel/snapshot/win/exception_snapshot_win.h"

#include "base/logging.h"
#include "kestrel/snapshot/win/capture_memory.h"
#include "kestrel/snapshot/win/cpu_context_win.h"
#include "kestrel/snapshot/win/process_structs.h"
#include "kestrel/snapshot/win/system_functions.h"

namespace kestrel {

namespace {
// More than one bit, so the test against it compares the whole mask.
constexpr DWORD kContextXState = 0x00100040;
constexpr size_t kMaxParameters = 15;  // EXCEPTION_MAXIMUM_PARAMETERS
}  // namespace

bool ExceptionSnapshotWin::Initialize(ProcessReaderWin* process_reader, uint32_t thread_id,
                                      WinVMAddress exception_pointers, uint32_t* budget_remaining) {
  const ProcessReaderWin::Thread* thread = nullptr;
  for (const auto& candidate : process_reader->Threads()) {
    if (candidate.id == thread_id) thread = &candidate;
  }
  if (!thread) {
    LOG(ERROR) << "thread ID " << thread_id << " not found in process";
    return false;
  }
  thread_id_ = thread_id;
  const bool ok = process_reader->Is64Bit()
                      ? InitializeFromRecords<Traits64>(process_reader, exception_pointers)
                      : InitializeFromRecords<Traits32>(process_reader, exception_pointers);
  if (!ok) return false;

  // The faulting thread: its stack range is captured with the thread itself.
  const ProcessReaderWin::Thread* blamed = nullptr;
  // A second search is needed because InitializeFromRecords may have put another thread in
  // thread_id_. The stack to leave out is that of the thread whose registers are followed.
  for (const auto& candidate : process_reader->Threads()) {
    if (candidate.id == thread_id_) blamed = &candidate;
  }
  CaptureMemoryContext capture;
  capture.memory = process_reader->Memory();
  capture.process_info = &process_reader->GetProcessInfo();
  capture.is_64_bit = process_reader->Is64Bit();
  if (blamed) {
    // The same range that the thread's own capture uses, so what is skipped here is exactly what
    // the dump already carries.
    const AddressRange stack = CapturedThreadStack(*blamed, capture.is_64_bit);
    capture.stack_address = stack.base;
    capture.stack_size = stack.size;
  }
  capture.into = &extra_memory_;
  capture.budget_remaining = budget_remaining;
  // Needs context_ filled in. This call leaves the budget alone; the next one draws on it and adds
  // nothing if it is null.
  CaptureCodeAroundInstructionPointer(capture, context_.InstructionPointer());
  CaptureMemoryPointedToByContext(capture, context_);
  return true;
}

template <typename Traits>
bool ExceptionSnapshotWin::InitializeFromRecords(ProcessReaderWin* process_reader,
                                                 WinVMAddress exception_pointers) {
  const ProcessMemory* memory = process_reader->Memory();
  StructBytes pointers(Traits::kExceptionPointersSize);
  if (!memory->Read(exception_pointers, pointers.size(), pointers.data())) {
    LOG(ERROR) << "EXCEPTION_POINTERS read failed";
    return false;
  }
  const WinVMAddress record_address = pointers.Pointer<Traits>(0);
  // EXCEPTION_POINTERS is two pointers in a row, so the context's address lies at offset 4 or 8.
  const WinVMAddress context_address = pointers.Pointer<Traits>(Traits::kPointerSize);
  if (!record_address) {
    LOG(ERROR) << "null ExceptionRecord";
    return false;
  }
  StructBytes record(Traits::kExceptionRecordSize);
  if (!memory->Read(record_address, record.size(), record.data())) {
    LOG(ERROR) << "ExceptionRecord";
    return false;
  }
  const uint32_t code = record.Get<uint32_t>(0);
  const uint32_t number_parameters = record.Get<uint32_t>(Traits::kExceptionRecordNumberParameters);
  // Reads at the target's pointer width and widens to 64 bits. The index must stay below
  // kMaxParameters, since the buffer holds one record.
  auto parameter = [&](size_t i) {
    return record.Pointer<Traits>(Traits::kExceptionRecordInformation + i * Traits::kPointerSize);
  };

  // context_ points into context_union_ of this same object, and both ways of filling the
  // registers below write through that pointer.
  if (Traits::kIs64Bit) {
    context_.architecture = kCPUArchitectureX86_64;
    context_.x86_64 = &context_union_.x86_64;
  } else {
    context_.architecture = kCPUArchitectureX86;
    context_.x86 = &context_union_.x86;
  }

  if (code == kSimulatedExceptionCode && number_parameters == 2) {
    // Must come before the loop below, which may replace thread_id_: the call is meant for the
    // thread that was passed in. It happens even if no thread is blamed.
    process_reader->DecrementThreadSuspendCounts(thread_id_);
    const uint64_t blamed_thread = parameter(0);
    // The two parameters are the blamed thread's ID and the exception code to report. With an ID
    // of zero the record is handled below like any other, and both parameters end up in codes_.
    if (blamed_thread != 0) {
      exception_code_ = static_cast<uint32_t>(parameter(1));
      exception_flags_ = EXCEPTION_NONCONTINUABLE;
      for (const auto& thread : process_reader->Threads()) {
        // A thread without a captured context has no registers to report.
        if (thread.id != blamed_thread || !thread.context.initialized) continue;
        thread_id_ = blamed_thread;
        if (Traits::kIs64Bit) {
          InitializeX64Context(*thread.context.context<CONTEXT>(), context_.x86_64);
        } else {
          InitializeX86Context(*thread.context.context<WOW64_CONTEXT>(), context_.x86);
        }
        exception_address_ = context_.InstructionPointer();
      }
      if (!exception_address_) {
        LOG(WARNING) << "thread " << blamed_thread << " not found";
        return false;
      }
      // The registers came from the blamed thread's captured context, so the context record is not
      // read.
      return true;
    }
  }

  exception_code_ = code;
  exception_flags_ = record.Get<uint32_t>(4);
  exception_address_ = record.Pointer<Traits>(Traits::kExceptionRecordAddress);
  // The count comes from the target's memory and may be anything. A record has 15 slots, so a
  // count of 0xFFFFFFFF still reads just 15.
  for (size_t i = 0; i < std::min<size_t>(number_parameters, kMaxParameters); ++i) {
    codes_.push_back(parameter(i));
  }
  if (record.Pointer<Traits>(Traits::kExceptionRecordChain)) {
    LOG(WARNING) << "dropping chained ExceptionRecord";
  }

  if (Traits::kIs64Bit) {
    alignas(16) CONTEXT context;
    // Names Traits64, not Traits, because this is a plain `if`: both branches are compiled for
    // both widths, and the 32-bit instantiation would fail the check.
    static_assert(sizeof(context) == Traits64::kContextSize);
    if (!memory->Read(context_address, sizeof(context), &context)) {
      LOG(ERROR) << "ContextRecord";
      return false;
    }
    // Must run before the xstate bit is set, because it clears the whole output first.
    InitializeX64Context(context, context_.x86_64);
    if (IsXStateFeatureEnabled(CPUContextX86_64::kXStateCetU) &&
        (context.ContextFlags & kContextXState) == kContextXState) {
      // A copied record has no extended area to take the values from.
      context_.x86_64->xstate.enabled_features |= CPUContextX86_64::kXStateCetU;
    }
  } else {
    WOW64_CONTEXT context;
    static_assert(sizeof(context) == Traits32::kContextSize);
    if (!memory->Read(context_address, sizeof(context), &context)) {
      LOG(ERROR) << "ContextRecord";
      return false;
    }
    InitializeX86Context(context, context_.x86);
  }
  return true;
}

std::vector<const MemorySnapshot*> ExceptionSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  // The pointers stay owned by extra_memory_ and are valid only as long as its elements are.
  for (const auto& memory : extra_memory_) result.push_back(memory.get());
  return result;
}

}  // namespace kestrel
