#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace {

using base::PersistentMemoryAllocator;

// Every queued record, and every histogram that can be read out of them.
void ReadEverything(const base::PersistentHistogramAllocator& histograms) {
  const PersistentMemoryAllocator* memory = histograms.memory_allocator();
  PersistentMemoryAllocator::Iterator records(memory);
  uint32_t type = 0;
  while (PersistentMemoryAllocator::Reference ref = records.GetNext(&type)) {
    const size_t size = memory->GetAllocSize(ref);
    const auto* data = static_cast<const uint8_t*>(memory->GetBlockData(ref, type, size));
    if (size && !data) std::abort();
    if (data && (data < memory->data() ||
                 data + size > static_cast<const uint8_t*>(memory->data()) + memory->size())) {
      std::abort();
    }
  }
  base::PersistentHistogramAllocator::Iterator iterator(&histograms);
  while (std::unique_ptr<base::HistogramBase> histogram = iterator.GetNext()) {
    for (const auto& [sample, count] : histogram->SnapshotSamples()) {
      if (count == 0) std::abort();
    }
    (void)histogram->sum();
    if (!memory->IsReadonly()) histogram->AddCount(3, 1);
  }
}

}  // namespace

// The first byte picks read-only or writable; the rest is a metrics file as
// a crash or another process may have left it. A writable segment is also
// written to, as the handler does with the file it reopens.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool writable = data[0] & 1;
  size_t length = size - 1;
  if (writable) length &= ~size_t{PersistentMemoryAllocator::kAllocAlignment - 1};
  std::vector<uint64_t> buffer((length + 7) / 8);
  if (length) std::memcpy(buffer.data(), data + 1, length);
  if (!PersistentMemoryAllocator::IsMemoryAcceptable(buffer.data(), length, 0, !writable)) return 0;
  auto memory = std::make_unique<PersistentMemoryAllocator>(
      buffer.data(), length, 0, 0, "",
      writable ? PersistentMemoryAllocator::kReadWrite : PersistentMemoryAllocator::kReadOnly);
  base::PersistentHistogramAllocator histograms(std::move(memory));
  ReadEverything(histograms);
  if (writable) {
    PersistentMemoryAllocator* segment = histograms.memory_allocator();
    const PersistentMemoryAllocator::Reference ref = segment->Allocate(24, 0x1234);
    if (ref) {
      if (!segment->GetBlockData(ref, 0x1234, 24)) std::abort();
      segment->MakeIterable(ref);
    }
    ReadEverything(histograms);
  }
  return 0;
}
