#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/util/file/string_file.h"

namespace {

// Counts the bytes a memory snapshot hands out, which must be its size.
class SizeCheck final : public kestrel::MemorySnapshot::Delegate {
 public:
  explicit SizeCheck(size_t size) : size_(size) {}
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    if (size != size_ || (size && !data)) std::abort();
    return true;
  }

 private:
  size_t size_;
};

void ReadMemory(const kestrel::MemorySnapshot* memory) {
  if (!memory) return;
  SizeCheck check(memory->Size());
  (void)memory->Read(&check);
}

}  // namespace

// The input is a whole minidump file. Whatever it holds, the reader either
// refuses it or yields a snapshot every part of which can be walked (the
// parts a minidump cannot hold are left out: they are unreachable by design).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel::StringFileReader file(std::string(reinterpret_cast<const char*>(data), size));
  kestrel::ProcessSnapshotMinidump snapshot;
  if (!snapshot.Initialize(&file)) return 0;
  for (const kestrel::ThreadSnapshot* thread : snapshot.Threads()) {
    (void)thread->ThreadName();
    ReadMemory(thread->Stack());
    for (const kestrel::MemorySnapshot* memory : thread->ExtraMemory()) ReadMemory(memory);
  }
  for (const kestrel::ModuleSnapshot* module : snapshot.Modules()) {
    (void)module->Name();
    (void)module->DebugFileName();
    (void)module->AnnotationsVector();
    (void)module->AnnotationsSimpleMap();
    (void)module->AnnotationObjects();
  }
  if (const kestrel::ExceptionSnapshot* exception = snapshot.Exception()) {
    (void)exception->Codes();
    for (const kestrel::MemorySnapshot* memory : exception->ExtraMemory()) ReadMemory(memory);
  }
  for (const kestrel::MemoryMapRegionSnapshot* region : snapshot.MemoryMap()) {
    (void)region->AsMinidumpMemoryInfo();
  }
  for (const kestrel::MemorySnapshot* memory : snapshot.ExtraMemory()) ReadMemory(memory);
  (void)snapshot.System();
  (void)snapshot.AnnotationsSimpleMap();
  return 0;
}
