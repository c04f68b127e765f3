// The crash-info record of one module, read through a window restricted to
// its section, and the annotations it points to.
#ifndef KESTREL_SNAPSHOT_WIN_KESTREL_INFO_READER_H_
#define KESTREL_SNAPSHOT_WIN_KESTREL_INFO_READER_H_

#include <map>
#include <string>
#include <vector>

#include "kestrel/snapshot/annotation_snapshot.h"
#include "kestrel/snapshot/kestrel_info.h"
#include "kestrel/snapshot/process_memory_range.h"
#include "kestrel/snapshot/win/pe_image_reader.h"
#include "kestrel/snapshot/win/process_structs.h"

namespace kestrel {

class KestrelInfoReader {
 public:
  KestrelInfoReader() = default;
  KestrelInfoReader(const KestrelInfoReader&) = delete;
  KestrelInfoReader& operator=(const KestrelInfoReader&) = delete;

  // `memory` is already restricted to the section; `address` is where the record starts.
  bool Initialize(const ProcessMemoryRange* memory, WinVMAddress address);

  TriState KestrelHandlerBehavior() const { return handler_behavior_; }
  TriState SystemCrashReporterForwarding() const { return forwarding_; }
  TriState GatherIndirectlyReferencedMemory() const { return gather_; }
  uint32_t IndirectlyReferencedMemoryCap() const;
  WinVMAddress ExtraMemoryRanges() const;
  WinVMAddress SimpleAnnotations() const;
  WinVMAddress UserDataMinidumpStreamHead() const;
  WinVMAddress AnnotationsList() const;

 private:
  StructBytes record_;
  TriState handler_behavior_ = TriState::kUnset;
  TriState forwarding_ = TriState::kUnset;
  TriState gather_ = TriState::kUnset;
  bool is_64_bit_ = true;
};

// The annotations a module's record points to.
class PEImageAnnotationsReader {
 public:
  // All borrowed.
  PEImageAnnotationsReader(const ProcessMemory* memory, bool is_64_bit,
                           const PEImageReader* image_reader, const std::string& name);
  PEImageAnnotationsReader(const PEImageAnnotationsReader&) = delete;
  PEImageAnnotationsReader& operator=(const PEImageAnnotationsReader&) = delete;

  std::map<std::string, std::string> SimpleMap() const;
  std::vector<AnnotationSnapshot> AnnotationsList() const;

 private:
  template <size_t kPointerSize>
  std::vector<AnnotationSnapshot> ReadAnnotationList(WinVMAddress list_address) const;

  const ProcessMemory* memory_;
  bool is_64_bit_;
  const PEImageReader* image_reader_;
  std::string name_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_KESTREL_INFO_READER_H_
