// Histograms: a name, a bucket layout and counters, kept either on the heap
// or in a record of a persistent memory segment (persistent_histogram_allocator.h).
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

enum HistogramType : uint32_t {
  HISTOGRAM = 0,
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
};

enum HistogramFlags : int32_t {
  kNoFlags = 0,
  kUmaTargetedHistogramFlag = 0x1,
  kUmaStabilityHistogramFlag = kUmaTargetedHistogramFlag | 0x2,
  kIsPersistent = 0x40,
};

// The first 8 bytes of the name's MD5 digest, read big-endian.
uint64_t HashMetricName(std::string_view name);

// Shared with the persistent record layout: 24 bytes.
struct HistogramSamplesMetadata {
  uint64_t id;
  int64_t sum;
  int32_t redundant_count;
  // Bucket index in the low 16 bits, count in the high 16 bits: the only
  // sample of a histogram that has no counts record yet.
  uint32_t single_sample;
};
static_assert(sizeof(HistogramSamplesMetadata) == 24);

class HistogramBase {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  HistogramBase(std::string name, int32_t flags);
  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  const std::string& histogram_name() const { return name_; }
  uint64_t name_hash() const { return name_hash_; }
  int32_t flags() const { return flags_; }
  virtual HistogramType GetHistogramType() const = 0;

  void Add(Sample value) { AddCount(value, 1); }
  virtual void AddCount(Sample value, Count count) = 0;

  // Counts by bucket minimum (by value for sparse histograms), non-zero only.
  virtual std::map<Sample, Count> SnapshotSamples() const = 0;
  virtual int64_t sum() const = 0;
  virtual Count redundant_count() const = 0;

 private:
  const std::string name_;
  const uint64_t name_hash_;
  const int32_t flags_;
};

// Counters of a bucketed histogram. On the heap they exist from the start; in
// a segment the counts record is allocated when a second bucket is needed.
class SampleVector {
 public:
  SampleVector(uint64_t id, uint32_t bucket_count);
  // Over a record: META inside it, the counts record published at *COUNTS_REF.
  SampleVector(HistogramSamplesMetadata* meta, uint32_t bucket_count,
               PersistentMemoryAllocator* allocator, uint32_t* counts_ref);
  SampleVector(const SampleVector&) = delete;
  SampleVector& operator=(const SampleVector&) = delete;

  void Accumulate(uint32_t bucket, int32_t value, int32_t count);
  int32_t GetCount(uint32_t bucket) const;
  int64_t sum() const;
  int32_t redundant_count() const;

 private:
  bool TryAccumulateSingleSample(uint32_t bucket, int32_t count);
  // Existing counters, or null.
  int32_t* FindCounts() const;
  // Existing or new counters (null when the segment cannot hold them); the
  // single sample moves into them.
  int32_t* MountCounts();

  HistogramSamplesMetadata local_meta_ = {};
  HistogramSamplesMetadata* const meta_;
  const uint32_t bucket_count_;
  std::vector<int32_t> local_counts_;
  PersistentMemoryAllocator* const allocator_ = nullptr;
  uint32_t* const counts_ref_ = nullptr;
  mutable std::atomic<int32_t*> counts_{nullptr};
};

// A sample record of a sparse histogram in a segment: 16 bytes.
struct PersistentSparseSample {
  uint64_t id;
  int32_t value;
  int32_t count;
};
static_assert(sizeof(PersistentSparseSample) == 16);

class Histogram : public HistogramBase {
 public:
  // Exponential buckets.
  static HistogramBase* FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                   uint32_t bucket_count, int32_t flags);

  // On the heap.
  Histogram(std::string name, HistogramType type, BucketRanges ranges, int32_t flags);
  // Over a record: META inside it, counts published at *COUNTS_REF.
  Histogram(std::string name, HistogramType type, BucketRanges ranges, int32_t flags,
            HistogramSamplesMetadata* meta, PersistentMemoryAllocator* allocator,
            uint32_t* counts_ref);

  HistogramType GetHistogramType() const override { return type_; }
  const BucketRanges& bucket_ranges() const { return ranges_; }
  void AddCount(Sample value, Count count) override;
  std::map<Sample, Count> SnapshotSamples() const override;
  int64_t sum() const override { return samples_.sum(); }
  Count redundant_count() const override { return samples_.redundant_count(); }

 private:
  const HistogramType type_;
  const BucketRanges ranges_;
  SampleVector samples_;
};

class LinearHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, HistogramBase::Sample minimum,
                                   HistogramBase::Sample maximum, uint32_t bucket_count,
                                   int32_t flags);
};

class BooleanHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
};

// One bucket per distinct value.
class SparseHistogram : public HistogramBase {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);

  // On the heap.
  SparseHistogram(std::string name, int32_t flags);
  // Over a record: META inside it, samples as records of ALLOCATOR.
  SparseHistogram(std::string name, int32_t flags, HistogramSamplesMetadata* meta,
                  PersistentMemoryAllocator* allocator);

  HistogramType GetHistogramType() const override { return SPARSE_HISTOGRAM; }
  void AddCount(Sample value, Count count) override;
  std::map<Sample, Count> SnapshotSamples() const override;
  int64_t sum() const override;
  Count redundant_count() const override;

 private:
  int32_t* FindOrCreateRecordCount(Sample value);

  HistogramSamplesMetadata local_meta_ = {};
  HistogramSamplesMetadata* const meta_;
  PersistentMemoryAllocator* const allocator_ = nullptr;
  mutable std::mutex lock_;
  std::map<Sample, Count> local_counts_;
  // Counters of sample records found so far, and where the search stopped.
  std::map<Sample, int32_t*> record_counts_;
  std::unique_ptr<PersistentMemoryAllocator::Iterator> records_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
