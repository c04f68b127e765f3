/*
 * Makes histograms and counts samples in them, on the heap or in a persistent segment. The
 * factories go through GetOrCreate, which takes a registered histogram first, then one in the
 * global segment, then a new one on the heap. A bucketed histogram turns a value into a bucket
 * index and leaves the counting to SampleVector, which in a segment starts with one packed sample
 * and moves to a counts record when that no longer suffices. A sparse histogram in a segment uses
 * sample records found by name hash. Several writers may share a segment, so its counters are
 * changed by atomic operations.
 */
#include "base/metrics/histogram.h"

#include <algorithm>
#include <optional>

#include "base/hash/md5.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/shared_memory_access.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

using metrics_internal::Atomic;
using metrics_internal::Load;

constexpr uint32_t kSingleSampleMaxBucket = 0xFFFF;
constexpr uint32_t kSingleSampleMaxCount = 0xFFFF;

// What a factory needs to make a histogram that does not exist yet.
struct HistogramRequest {
  HistogramType type;
  std::string_view name;
  std::vector<int32_t> ranges;  // empty for sparse histograms
  int32_t flags;
};

// A registered name wins whatever type, layout or flags the request carries, so the first
// registration decides them. The caller must use the returned pointer: registration may hand back
// a histogram other than the one built here.
HistogramBase* GetOrCreate(HistogramRequest request) {
  if (HistogramBase* existing = StatisticsRecorder::FindHistogram(request.name)) return existing;
  std::unique_ptr<HistogramBase> histogram;
  PersistentMemoryAllocator::Reference ref = PersistentMemoryAllocator::kReferenceNull;
  GlobalHistogramAllocator* global = GlobalHistogramAllocator::Get();
  std::optional<BucketRanges> ranges;
  // Held here and only lent to AllocateHistogram by pointer, so that the layout is still available
  // for the heap histogram if the segment yields none.
  if (!request.ranges.empty()) ranges.emplace(std::move(request.ranges));
  if (global) {
    histogram = global->FindHistogram(request.name, request.type);
    if (!histogram) {
      histogram = global->AllocateHistogram(request.type, request.name, ranges ? &*ranges : nullptr,
                                            request.flags, &ref);
    }
  }
  // A full or damaged segment must not lose the histogram: keep it on the heap.
  if (!histogram) {
    if (request.type == SPARSE_HISTOGRAM) {
      histogram = std::make_unique<SparseHistogram>(std::string(request.name), request.flags);
    } else {
      histogram = std::make_unique<Histogram>(std::string(request.name), request.type,
                                              std::move(*ranges), request.flags);
    }
  }
  bool registered = false;
  HistogramBase* result =
      StatisticsRecorder::RegisterOrDeleteDuplicate(std::move(histogram), &registered);
  // A non-null ref means that a new record was made above, which also implies that global is set.
  // The record is finalized only now because the outcome of the registration has to be passed
  // along.
  if (ref != PersistentMemoryAllocator::kReferenceNull) global->FinalizeHistogram(ref, registered);
  return result;
}

}  // namespace

uint64_t HashMetricName(std::string_view name) {
  const MD5Digest digest = MD5Sum(name);
  uint64_t hash = 0;
  // Each round pushes earlier bytes up, so digest[0] ends in bits 56 to 63 and digest[7] in bits 0
  // to 7.
  for (int i = 0; i < 8; ++i) hash = (hash << 8) | digest[i];
  return hash;
}

// The hash is taken from name_, as the parameter has been moved from; this relies on name_ being
// declared before name_hash_.
HistogramBase::HistogramBase(std::string name, int32_t flags)
    : name_(std::move(name)), name_hash_(HashMetricName(name_)), flags_(flags) {}

HistogramBase::~HistogramBase() = default;

SampleVector::SampleVector(uint64_t id, uint32_t bucket_count)
    : meta_(&local_meta_), bucket_count_(bucket_count), local_counts_(bucket_count) {
  local_meta_.id = id;
  // With the pointer set from the start, heap counters bypass the single sample and the segment.
  // local_counts_ is not resized later, so the pointer stays valid.
  counts_.store(local_counts_.data(), std::memory_order_relaxed);
}

SampleVector::SampleVector(HistogramSamplesMetadata* meta, uint32_t bucket_count,
                           PersistentMemoryAllocator* allocator, uint32_t* counts_ref)
    : meta_(meta), bucket_count_(bucket_count), allocator_(allocator), counts_ref_(counts_ref) {}

// The first successful lookup is cached in counts_; a null result is not, so a later call sees a
// record that another writer has published meanwhile. Threads may race to fill the cache without
// harm, because the reference is set once and they store the same address.
int32_t* SampleVector::FindCounts() const {
  if (int32_t* counts = counts_.load(std::memory_order_acquire)) return counts;
  if (allocator_ == nullptr) return nullptr;
  const uint32_t ref = Load(*counts_ref_);
  if (ref == 0) return nullptr;
  // Current and logged counts: 2 x 4 bytes a bucket, in 64-bit arithmetic.
  const uint64_t size = uint64_t{bucket_count_} * 2 * sizeof(int32_t);
  if (size > PersistentMemoryAllocator::kMaxAllocationSize) return nullptr;
  int32_t* counts = static_cast<int32_t*>(allocator_->GetBlockData(
      ref, PersistentHistogramAllocator::kTypeIdCountsArray, static_cast<size_t>(size)));
  if (counts) counts_.store(counts, std::memory_order_release);
  return counts;
}

int32_t* SampleVector::MountCounts() {
  int32_t* counts = FindCounts();
  if (counts == nullptr && allocator_ != nullptr) {
    const uint64_t size = uint64_t{bucket_count_} * 2 * sizeof(int32_t);
    if (size > PersistentMemoryAllocator::kMaxAllocationSize) return nullptr;
    const uint32_t ref = allocator_->Allocate(static_cast<size_t>(size),
                                              PersistentHistogramAllocator::kTypeIdCountsArray);
    if (ref == PersistentMemoryAllocator::kReferenceNull) return nullptr;
    uint32_t expected = 0;
    // Only the writer that changes the reference from 0 publishes its block. Winner and loser both
    // read the reference back through FindCounts below, so they count in the same record.
    if (!Atomic(*counts_ref_).compare_exchange_strong(expected, ref, std::memory_order_acq_rel)) {
      // Another writer published first; this block stays unused.
      allocator_->ChangeType(ref, 0, PersistentHistogramAllocator::kTypeIdCountsArray, false);
    }
    counts = FindCounts();
    if (counts == nullptr) return nullptr;
  }
  if (counts == nullptr) return nullptr;
  // Taking and clearing the sample in one exchange keeps two mounting writers from both adding it.
  // For example, 0x00050003 adds 5 to counts[3].
  const uint32_t single = Atomic(meta_->single_sample).exchange(0, std::memory_order_acq_rel);
  if (single != 0) {
    const uint32_t bucket = single & 0xFFFF;
    // The index comes from the segment and need not fit this layout, so it is checked before it is
    // used.
    if (bucket < bucket_count_) {
      Atomic(counts[bucket])
          .fetch_add(static_cast<int32_t>(single >> 16), std::memory_order_relaxed);
    }
  }
  return counts;
}

// Returns false, with nothing changed, when the sample cannot be packed. A zero word means empty,
// which works because a stored count is at least 1: one sample in bucket 0 is 0x00010000. With
// 0x00050003 stored, two more in bucket 3 give 0x00070003, while a sample in bucket 4 is refused.
bool SampleVector::TryAccumulateSingleSample(uint32_t bucket, int32_t count) {
  // Indexes or counts that do not fit the 16-bit halves go to the counts record.
  if (bucket > kSingleSampleMaxBucket || count <= 0) return false;
  uint32_t old = Load(meta_->single_sample);
  for (;;) {
    uint32_t desired;
    if (old == 0) {
      if (static_cast<uint32_t>(count) > kSingleSampleMaxCount) return false;
      desired = bucket | (static_cast<uint32_t>(count) << 16);
    } else {
      if ((old & 0xFFFF) != bucket) return false;
      const uint64_t total = uint64_t{old >> 16} + static_cast<uint32_t>(count);
      if (total > kSingleSampleMaxCount) return false;
      desired = bucket | (static_cast<uint32_t>(total) << 16);
    }
    // On failure the exchange reloads old with the current word, so the next round repeats the
    // bucket and limit checks on fresh data.
    if (Atomic(meta_->single_sample)
            .compare_exchange_weak(old, desired, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

void SampleVector::Accumulate(uint32_t bucket, int32_t value, int32_t count) {
  if (bucket >= bucket_count_ || count == 0) return;
  int32_t* counts = FindCounts();
  if (counts == nullptr && !TryAccumulateSingleSample(bucket, count)) {
    counts = MountCounts();
    if (counts == nullptr) return;  // No room in the segment: the sample is dropped.
  }
  // counts is still null here when the single sample took the count; adding again would count it
  // twice.
  if (counts) Atomic(counts[bucket]).fetch_add(count, std::memory_order_relaxed);
  // Widened before multiplying: a value of 2000000000 counted twice gives 4000000000, beyond 32
  // bits. Dropped samples have returned above, so they do not enter the totals.
  Atomic(meta_->sum).fetch_add(int64_t{value} * count, std::memory_order_relaxed);
  Atomic(meta_->redundant_count).fetch_add(count, std::memory_order_relaxed);
}

int32_t SampleVector::GetCount(uint32_t bucket) const {
  if (bucket >= bucket_count_) return 0;
  int32_t total = 0;
  if (const int32_t* counts = FindCounts()) total += Load(counts[bucket]);
  // A writer that had not seen the counts record may still have left one here.
  const uint32_t single = Load(meta_->single_sample);
  if (single != 0 && (single & 0xFFFF) == bucket) total += static_cast<int32_t>(single >> 16);
  return total;
}

int64_t SampleVector::sum() const { return Load(meta_->sum); }
int32_t SampleVector::redundant_count() const { return Load(meta_->redundant_count); }

// samples_ is sized from ranges_, not from the moved-from parameter, so ranges_ must stay declared
// before it.
Histogram::Histogram(std::string name, HistogramType type, BucketRanges ranges, int32_t flags)
    : HistogramBase(std::move(name), flags),
      type_(type),
      ranges_(std::move(ranges)),
      samples_(name_hash(), ranges_.bucket_count()) {}

Histogram::Histogram(std::string name, HistogramType type, BucketRanges ranges, int32_t flags,
                     HistogramSamplesMetadata* meta, PersistentMemoryAllocator* allocator,
                     uint32_t* counts_ref)
    : HistogramBase(std::move(name), flags),
      type_(type),
      ranges_(std::move(ranges)),
      samples_(meta, ranges_.bucket_count(), allocator, counts_ref) {}

HistogramBase* Histogram::FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                     uint32_t bucket_count, int32_t flags) {
  return GetOrCreate({HISTOGRAM, name, ExponentialRanges(minimum, maximum, bucket_count), flags});
}

void Histogram::AddCount(Sample value, Count count) {
  if (count <= 0) return;
  // Only the bucket index is clamped; the sum takes the value as given. A sample of -5 counts in
  // bucket 0 and lowers the sum by 5.
  samples_.Accumulate(ranges_.BucketIndex(value), value, count);
}

std::map<HistogramBase::Sample, HistogramBase::Count> Histogram::SnapshotSamples() const {
  std::map<Sample, Count> samples;
  for (uint32_t bucket = 0; bucket < ranges_.bucket_count(); ++bucket) {
    // The key is the lower bound of the bucket: with boundaries 0 to 6 and kSampleTypeMax, a
    // sample of 9 appears under 6.
    if (const Count count = samples_.GetCount(bucket)) samples[ranges_.range(bucket)] = count;
  }
  return samples;
}

HistogramBase* LinearHistogram::FactoryGet(std::string_view name, HistogramBase::Sample minimum,
                                           HistogramBase::Sample maximum, uint32_t bucket_count,
                                           int32_t flags) {
  return GetOrCreate({LINEAR_HISTOGRAM, name, LinearRanges(minimum, maximum, bucket_count), flags});
}

HistogramBase* BooleanHistogram::FactoryGet(std::string_view name, int32_t flags) {
  // The boundaries are 0, 1, 2 and kSampleTypeMax: false falls into bucket 0, true into bucket 1,
  // and bucket 2 stays empty for these two values.
  return GetOrCreate({BOOLEAN_HISTOGRAM, name, LinearRanges(1, 2, 3), flags});
}

SparseHistogram::SparseHistogram(std::string name, int32_t flags)
    : HistogramBase(std::move(name), flags), meta_(&local_meta_) {
  local_meta_.id = name_hash();
}

SparseHistogram::SparseHistogram(std::string name, int32_t flags, HistogramSamplesMetadata* meta,
                                 PersistentMemoryAllocator* allocator)
    : HistogramBase(std::move(name), flags),
      meta_(meta),
      allocator_(allocator),
      records_(std::make_unique<PersistentMemoryAllocator::Iterator>(allocator)) {}

HistogramBase* SparseHistogram::FactoryGet(std::string_view name, int32_t flags) {
  return GetOrCreate({SPARSE_HISTOGRAM, name, {}, flags});
}

// The caller must hold lock_, which guards record_counts_ and the position of records_. The search
// resumes where it last stopped. Two writers can each create a record for one value; the first one
// found here is kept for counting, and SnapshotSamples adds them all up.
int32_t* SparseHistogram::FindOrCreateRecordCount(Sample value) {
  if (auto found = record_counts_.find(value); found != record_counts_.end()) return found->second;
  // Records that other writers of this segment added since the last search.
  const uint64_t id = name_hash();
  for (uint32_t ref = records_->GetNextOfType(PersistentHistogramAllocator::kTypeIdSparseSample);
       ref != PersistentMemoryAllocator::kReferenceNull;
       ref = records_->GetNextOfType(PersistentHistogramAllocator::kTypeIdSparseSample)) {
    auto* record = static_cast<PersistentSparseSample*>(allocator_->GetBlockData(
        ref, PersistentHistogramAllocator::kTypeIdSparseSample, sizeof(PersistentSparseSample)));
    if (record == nullptr || Load(record->id) != id) continue;
    record_counts_.emplace(Load(record->value), &record->count);
  }
  if (auto found = record_counts_.find(value); found != record_counts_.end()) return found->second;
  const uint32_t ref = allocator_->Allocate(sizeof(PersistentSparseSample),
                                            PersistentHistogramAllocator::kTypeIdSparseSample);
  auto* record = static_cast<PersistentSparseSample*>(allocator_->GetBlockData(
      ref, PersistentHistogramAllocator::kTypeIdSparseSample, sizeof(PersistentSparseSample)));
  if (record == nullptr) return nullptr;
  Atomic(record->id).store(id, std::memory_order_relaxed);
  Atomic(record->value).store(value, std::memory_order_relaxed);
  // Must follow the stores of id and value: once iterable, the record can be met by other writers,
  // which match it by those fields.
  allocator_->MakeIterable(ref);
  record_counts_.emplace(value, &record->count);
  return &record->count;
}

void SparseHistogram::AddCount(Sample value, Count count) {
  if (count <= 0) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (allocator_ == nullptr) {
      local_counts_[value] += count;
    } else {
      int32_t* record_count = FindOrCreateRecordCount(value);
      if (record_count == nullptr) return;  // No room in the segment: the sample is dropped.
      Atomic(*record_count).fetch_add(count, std::memory_order_relaxed);
    }
  }
  Atomic(meta_->sum).fetch_add(int64_t{value} * count, std::memory_order_relaxed);
  Atomic(meta_->redundant_count).fetch_add(count, std::memory_order_relaxed);
}

std::map<HistogramBase::Sample, HistogramBase::Count> SparseHistogram::SnapshotSamples() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (allocator_ == nullptr) return local_counts_;
  std::map<Sample, Count> samples;
  // A fresh iterator starts at the beginning and leaves the search position of records_ untouched
  // for FindOrCreateRecordCount.
  PersistentMemoryAllocator::Iterator iterator(allocator_);
  const uint64_t id = name_hash();
  for (uint32_t ref = iterator.GetNextOfType(PersistentHistogramAllocator::kTypeIdSparseSample);
       ref != PersistentMemoryAllocator::kReferenceNull;
       ref = iterator.GetNextOfType(PersistentHistogramAllocator::kTypeIdSparseSample)) {
    const auto* record = static_cast<const PersistentSparseSample*>(allocator_->GetBlockData(
        ref, PersistentHistogramAllocator::kTypeIdSparseSample, sizeof(PersistentSparseSample)));
    if (record == nullptr || Load(record->id) != id) continue;
    // Records of one value are summed as the counters themselves wrap; in a
    // damaged file they may cancel out, and a zero count is no sample.
    const Count count = Load(record->count);
    if (count == 0) continue;
    const Sample value = Load(record->value);
    Count& total = samples[value];
    // Unsigned addition wraps where signed overflow would be undefined: 2147483647 plus 1 becomes
    // -2147483648. Ordinary records simply add, so 3 and 4 for one value give 7.
    total = static_cast<Count>(static_cast<uint32_t>(total) + static_cast<uint32_t>(count));
    if (total == 0) samples.erase(value);
  }
  return samples;
}

int64_t SparseHistogram::sum() const { return Load(meta_->sum); }
HistogramBase::Count SparseHistogram::redundant_count() const {
  return Load(meta_->redundant_count);
}

}  // namespace base
