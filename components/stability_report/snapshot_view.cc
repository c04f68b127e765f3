/*
 * Answers a report source's questions about a crashed process by reading the process snapshot on
 * each call. The view caches nothing and only borrows the snapshot, so later changes to it show in
 * later answers. A missing exception, CPU context or memory becomes an empty or false result.
 */
#include "components/stability_report/snapshot_view.h"

#include "kestrel/snapshot/annotation_snapshot.h"
#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/process_memory.h"

namespace kestrel {

uint32_t SnapshotView::ProcessId() const { return snapshot_.ProcessID(); }

std::optional<CrashedProcessView::Exception> SnapshotView::GetException() const {
  const ExceptionSnapshot* exception = snapshot_.Exception();
  if (!exception) return std::nullopt;
  Exception result;
  result.code = exception->Exception();
  result.parameters = exception->Codes();
  const CPUContext* context = exception->Context();
  // Without a context the code and parameters are still returned; context and registers keep their
  // defaults.
  if (!context) return result;
  switch (context->architecture) {
    case kCPUArchitectureX86_64: {
      if (!context->x86_64) return result;
      const CPUContextX86_64& r = *context->x86_64;
      result.context = ContextKind::kX86_64;
      // The position identifies the register: 0 is rax, 8 is r8 and 16 is rip.
      result.registers = {r.rax, r.rbx, r.rcx, r.rdx, r.rdi, r.rsi, r.rbp, r.rsp, r.r8,
                          r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
      break;
    }
    case kCPUArchitectureX86:
    case kCPUArchitectureARM:
    case kCPUArchitectureMIPSEL:
      // Only the width is recorded here; registers stay at their defaults.
      result.context = ContextKind::k32Bit;
      break;
    case kCPUArchitectureARM64:
    case kCPUArchitectureMIPS64EL:
    case kCPUArchitectureRISCV64:
      result.context = ContextKind::k64BitOther;
      break;
    default:
      // An architecture the snapshot cannot name has no usable context.
      break;
  }
  return result;
}

std::vector<std::vector<CrashedProcessView::Annotation>> SnapshotView::ModuleAnnotations() const {
  std::vector<std::vector<Annotation>> modules;
  for (const ModuleSnapshot* module : snapshot_.Modules()) {
    // A module without annotations still gets its empty list, so an index here matches the
    // module's place in the snapshot.
    std::vector<Annotation>& annotations = modules.emplace_back();
    for (AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      annotations.push_back(
          {std::move(annotation.name), annotation.type, std::move(annotation.value)});
    }
  }
  return modules;
}

bool SnapshotView::CanReadMemory() const { return snapshot_.Memory() != nullptr; }

bool SnapshotView::ReadMemory(uint64_t address, size_t size, void* buffer) const {
  const ProcessMemory* memory = snapshot_.Memory();
  // Null memory gives false and leaves the buffer untouched.
  return memory && memory->Read(address, size, buffer);
}

}  // namespace kestrel
