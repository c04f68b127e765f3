// Histograms as records of a persistent memory segment, and the process's
// global store (a segment in the metrics file, see the _win.cc part).
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

// The histogram record: 88 bytes, the name running on from offset 80.
struct PersistentHistogramData {
  uint32_t histogram_type;
  int32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  PersistentMemoryAllocator::Reference ranges_ref;
  uint32_t ranges_checksum;
  PersistentMemoryAllocator::Reference counts_ref;
  HistogramSamplesMetadata samples_metadata;
  HistogramSamplesMetadata logged_metadata;
  char name[8];
};
static_assert(sizeof(PersistentHistogramData) == 88);

class PersistentHistogramAllocator {
 public:
  using Reference = PersistentMemoryAllocator::Reference;

  static constexpr uint32_t kTypeIdHistogram = 0xF1645913;
  static constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
  static constexpr uint32_t kTypeIdCountsArray = 0x53215531;
  static constexpr uint32_t kTypeIdSparseSample = 0x8FE6A6A0;

  explicit PersistentHistogramAllocator(std::unique_ptr<PersistentMemoryAllocator> memory);
  PersistentHistogramAllocator(const PersistentHistogramAllocator&) = delete;
  PersistentHistogramAllocator& operator=(const PersistentHistogramAllocator&) = delete;
  virtual ~PersistentHistogramAllocator();

  PersistentMemoryAllocator* memory_allocator() const { return memory_.get(); }
  std::string Name() const { return memory_->Name(); }

  // A new record and its histogram (RANGES null for sparse ones), not yet
  // iterable: pass REF_OUT to FinalizeHistogram once the histogram has been
  // registered. Null when the segment cannot hold it.
  std::unique_ptr<HistogramBase> AllocateHistogram(HistogramType type, std::string_view name,
                                                   const BucketRanges* ranges, int32_t flags,
                                                   Reference* ref_out);
  // Queues a registered record; a record that lost to an equal histogram
  // becomes type 0 instead.
  void FinalizeHistogram(Reference ref, bool registered);

  // The histogram of a record, or null when the record fails its checks.
  std::unique_ptr<HistogramBase> GetHistogram(Reference ref) const;
  // A queued record of that name and type, e.g. in a reopened file.
  std::unique_ptr<HistogramBase> FindHistogram(std::string_view name, HistogramType type) const;

  class Iterator {
   public:
    explicit Iterator(const PersistentHistogramAllocator* allocator);
    // The next valid queued histogram, or null at the end.
    std::unique_ptr<HistogramBase> GetNext();

   private:
    const PersistentHistogramAllocator* allocator_;
    PersistentMemoryAllocator::Iterator records_;
  };

  // The segment's used-percentage histogram, for writable named segments.
  void CreateTrackingHistograms(std::string_view name);

 private:
  Reference GetOrAllocateRanges(const BucketRanges& ranges);

  std::unique_ptr<PersistentMemoryAllocator> memory_;
  std::mutex ranges_lock_;
  std::map<std::vector<int32_t>, Reference> ranges_refs_;
};

class GlobalHistogramAllocator : public PersistentHistogramAllocator {
 public:
  using PersistentHistogramAllocator::PersistentHistogramAllocator;

  // Installs a store over memory owned by the caller.
  static void CreateWithPersistentMemory(void* base, size_t size, size_t page_size, uint64_t id,
                                         std::string_view name);
  // Opens or creates the file at PATH, maps it and installs it as the store.
  static bool CreateWithFile(const std::filesystem::path& path, size_t size, uint64_t id,
                             std::string_view name);
  // Rotates NAME's files in DIR (active to previous run, spare to active) and
  // installs a new active file.
  static bool CreateWithActiveFileInDir(const std::filesystem::path& dir, size_t size, uint64_t id,
                                        std::string_view name);
  static void ConstructFilePaths(const std::filesystem::path& dir, std::string_view name,
                                 std::filesystem::path* previous, std::filesystem::path* active,
                                 std::filesystem::path* spare);

  // Once per process.
  static void Set(std::unique_ptr<GlobalHistogramAllocator> allocator);
  static GlobalHistogramAllocator* Get();
  // Uninstalls the store; the caller resets the registry first.
  static std::unique_ptr<GlobalHistogramAllocator> ReleaseForTesting();
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
