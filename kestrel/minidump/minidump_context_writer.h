// A thread's register context in the system's CONTEXT layout.
#ifndef KESTREL_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
#define KESTREL_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_

#include <memory>
#include <vector>

#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/cpu_context.h"

namespace kestrel {

class MinidumpContextWriter final : public MinidumpWritable {
 public:
  // An x86 or x86-64 context; other architectures stop the process.
  static std::unique_ptr<MinidumpContextWriter> CreateFromSnapshot(const CPUContext* context);

  // The record's size: 716, 1232, or 1360 + 16 per extended-state element.
  size_t ContextSize() const { return bytes_.size(); }

 protected:
  size_t Alignment() override { return alignment_; }
  size_t SizeOfObject() override { return bytes_.size(); }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpContextWriter(std::vector<uint8_t> bytes, size_t alignment)
      : bytes_(std::move(bytes)), alignment_(alignment) {}

  std::vector<uint8_t> bytes_;
  size_t alignment_;
};

// The record bytes, also for tests.
std::vector<uint8_t> MinidumpContextX86Bytes(const CPUContextX86& context);
std::vector<uint8_t> MinidumpContextAMD64Bytes(const CPUContextX86_64& context);

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
