// What the extra crash streams read from a crashed process. The crash capture
// adapts its process snapshot to this; tests hand in fakes.
#ifndef COMPONENTS_STABILITY_REPORT_CRASHED_PROCESS_VIEW_H_
#define COMPONENTS_STABILITY_REPORT_CRASHED_PROCESS_VIEW_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

class CrashedProcessView {
 public:
  // One typed annotation object of a module's crash-info record.
  struct Annotation {
    std::string name;
    uint16_t type = 0;
    std::vector<uint8_t> value;
  };

  enum class ContextKind {
    kNone,
    k32Bit,
    k64BitOther,  // 64-bit, but not x86-64
    kX86_64,
  };

  // rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8 to r15, rip.
  using X86_64Registers = std::array<uint64_t, 17>;

  struct Exception {
    uint32_t code = 0;
    std::vector<uint64_t> parameters;
    ContextKind context = ContextKind::kNone;
    // Meaningful only for kX86_64.
    X86_64Registers registers{};
  };

  virtual uint32_t ProcessId() const = 0;
  // None for a dump requested without an exception.
  virtual std::optional<Exception> GetException() const = 0;
  // Each module's annotation objects, modules in the snapshot's order.
  virtual std::vector<std::vector<Annotation>> ModuleAnnotations() const = 0;
  // False when the process's memory cannot be read at all.
  virtual bool CanReadMemory() const = 0;
  // Exactly `size` bytes or failure; a short read fails.
  virtual bool ReadMemory(uint64_t address, size_t size, void* buffer) const = 0;

 protected:
  ~CrashedProcessView() = default;
};

}  // namespace kestrel

#endif  // COMPONENTS_STABILITY_REPORT_CRASHED_PROCESS_VIEW_H_
