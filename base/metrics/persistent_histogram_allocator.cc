/*
 * Writes histograms as typed blocks of a memory segment and rebuilds histogram objects from those
 * blocks. A new record is filled in, then read back through GetHistogram, the same checks that the
 * iterator and the lookup by name apply. It stays out of the queue they walk until
 * FinalizeHistogram is called, so each successful AllocateHistogram has to be followed by that
 * call. Bucket boundaries live in separate blocks, shared by records of equal layout. The
 * process-wide store is one atomic pointer, which has to be empty when Set runs.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

constexpr size_t kNameOffset = offsetof(PersistentHistogramData, name);
// At this limit the boundary table takes (0x3FFFFFFE + 1) * 4 = 0xFFFFFFFC bytes, which still fits
// in 32 bits.
constexpr uint32_t kMaxBucketCount = 0x3FFFFFFE;

// Owns the store as a raw pointer, so nothing deletes it at process exit; only ReleaseForTesting
// hands the ownership back.
std::atomic<GlobalHistogramAllocator*> g_histogram_allocator{nullptr};

// Other processes and later runs read these records by offset, so moving a field would make
// existing segments unreadable.
static_assert(offsetof(PersistentHistogramData, counts_ref) == 28);
static_assert(offsetof(PersistentHistogramData, samples_metadata) == 32);
static_assert(offsetof(PersistentHistogramData, logged_metadata) == 56);
static_assert(kNameOffset == 80);

// The record's name if it is terminated inside the block.
std::optional<std::string_view> RecordName(const PersistentHistogramData* data, size_t alloc_size) {
  // Has to come first: with a block shorter than 80 bytes the subtraction below would wrap to a
  // huge length.
  if (alloc_size < sizeof(PersistentHistogramData)) return std::nullopt;
  const size_t room = alloc_size - kNameOffset;
  const void* end = std::memchr(data->name, 0, room);
  if (end == nullptr) return std::nullopt;
  return std::string_view(data->name, static_cast<const char*>(end) - data->name);
}

}  // namespace

PersistentHistogramAllocator::PersistentHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : memory_(std::move(memory)) {}

PersistentHistogramAllocator::~PersistentHistogramAllocator() = default;

// Finds the boundary table for a layout, or writes one. The key is the whole list of boundaries,
// so equal layouts share a block whatever their histograms are called. The lock is held until the
// table is filled and entered, which keeps two threads from writing the same layout twice. The map
// starts empty, so tables already in a reopened segment are not reused.
PersistentHistogramAllocator::Reference PersistentHistogramAllocator::GetOrAllocateRanges(
    const BucketRanges& ranges) {
  std::lock_guard<std::mutex> hold(ranges_lock_);
  if (auto found = ranges_refs_.find(ranges.ranges()); found != ranges_refs_.end()) {
    return found->second;
  }
  const size_t count = ranges.ranges().size();
  const Reference ref = memory_->Allocate(count * sizeof(int32_t), kTypeIdRangesArray);
  uint8_t* data = static_cast<uint8_t*>(memory_->GetBlockData(ref, kTypeIdRangesArray, count * 4));
  // Nothing is entered in the map on failure, so a later call tries again.
  if (data == nullptr) return PersistentMemoryAllocator::kReferenceNull;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t value = static_cast<uint32_t>(ranges.range(i));
    // Low byte first: 258 is stored as 2, 1, 0, 0. GetHistogram reads it back in that order.
    for (int b = 0; b < 4; ++b) data[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  ranges_refs_.emplace(ranges.ranges(), ref);
  return ref;
}

std::unique_ptr<HistogramBase> PersistentHistogramAllocator::AllocateHistogram(
    HistogramType type, std::string_view name, const BucketRanges* ranges, int32_t flags,
    Reference* ref_out) {
  *ref_out = PersistentMemoryAllocator::kReferenceNull;
  // Below two buckets, range(1) and range(bucket_count - 1) could not serve as minimum and
  // maximum.
  if (type != SPARSE_HISTOGRAM && (ranges == nullptr || ranges->bucket_count() < 2)) {
    return nullptr;
  }
  // The record ends in 8 name bytes, enough for 7 characters and the terminator. A 26-character
  // name needs 26 + 80 + 1 = 107 bytes.
  const size_t size = std::max(sizeof(PersistentHistogramData), name.size() + kNameOffset + 1);
  const Reference ref = memory_->Allocate(size, kTypeIdHistogram);
  auto* data =
      static_cast<PersistentHistogramData*>(memory_->GetBlockData(ref, kTypeIdHistogram, size));
  if (data == nullptr) return nullptr;
  std::memset(data, 0, sizeof(PersistentHistogramData));
  std::memcpy(data->name, name.data(), name.size());
  data->name[name.size()] = '\0';
  data->histogram_type = type;
  data->flags = flags | kIsPersistent;
  if (type != SPARSE_HISTOGRAM) {
    const Reference ranges_ref = GetOrAllocateRanges(*ranges);
    if (ranges_ref == PersistentMemoryAllocator::kReferenceNull) {
      // The block already carries the histogram type, so it is retired to type 0 rather than left
      // as a half-filled record.
      memory_->ChangeType(ref, 0, kTypeIdHistogram, false);
      return nullptr;
    }
    const uint32_t bucket_count = ranges->bucket_count();
    // LinearRanges(1, 101, 21) gives minimum 1 and maximum range(20) = 101; the table has one more
    // entry, range(21).
    data->minimum = ranges->range(1);
    data->maximum = ranges->range(bucket_count - 1);
    data->bucket_count = bucket_count;
    data->ranges_ref = ranges_ref;
    data->ranges_checksum = ranges->checksum();
  }
  const uint64_t id = HashMetricName(name);
  data->samples_metadata.id = id;
  // A sparse record's logged id is one above its samples id; for the other types the two are
  // equal. GetHistogram insists on this.
  data->logged_metadata.id = id + (type == SPARSE_HISTOGRAM ? 1 : 0);
  // Built through the reader's checks, so what readers accept is what we wrote.
  std::unique_ptr<HistogramBase> histogram = GetHistogram(ref);
  // A name containing a zero byte ends up here: it reads back shorter, and its hash no longer
  // matches the stored id.
  if (!histogram) {
    memory_->ChangeType(ref, 0, kTypeIdHistogram, false);
    return nullptr;
  }
  *ref_out = ref;
  return histogram;
}

// Queuing is the last step, because from then on iterators and FindHistogram can come across the
// record.
void PersistentHistogramAllocator::FinalizeHistogram(Reference ref, bool registered) {
  if (registered) {
    memory_->MakeIterable(ref);
  } else {
    memory_->ChangeType(ref, 0, kTypeIdHistogram, false);
  }
}

// Checks run from the record outwards: name, type and ids first, then the boundary table the
// record refers to. The histogram is given pointers into the segment, so it must not be used after
// the allocator is gone.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::GetHistogram(Reference ref) const {
  auto* data = static_cast<PersistentHistogramData*>(
      memory_->GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
  if (data == nullptr) return nullptr;
  const std::optional<std::string_view> name = RecordName(data, memory_->GetAllocSize(ref));
  if (!name) return nullptr;
  const uint32_t type = data->histogram_type;
  if (type > SPARSE_HISTOGRAM) return nullptr;
  const uint64_t id = data->samples_metadata.id;
  const uint64_t logged_id = data->logged_metadata.id;
  // Recomputing the hash ties the name to the ids, so a change to either one is noticed.
  if (id == 0 || logged_id == 0 || id != HashMetricName(*name) ||
      logged_id != id + (type == SPARSE_HISTOGRAM ? 1 : 0)) {
    return nullptr;
  }
  if (type == SPARSE_HISTOGRAM) {
    return std::make_unique<SparseHistogram>(std::string(*name), data->flags,
                                             &data->samples_metadata, memory_.get());
  }
  const uint32_t bucket_count = data->bucket_count;
  if (bucket_count < 2 || bucket_count > kMaxBucketCount) return nullptr;
  const size_t ranges_size = (size_t{bucket_count} + 1) * sizeof(int32_t);
  const uint8_t* stored = static_cast<const uint8_t*>(
      memory_->GetBlockData(data->ranges_ref, kTypeIdRangesArray, ranges_size));
  if (stored == nullptr) return nullptr;
  // A private copy: the shared one may change after it has been checked.
  std::vector<int32_t> ranges(size_t{bucket_count} + 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint32_t value = 0;
    for (int b = 3; b >= 0; --b) value = (value << 8) | stored[i * 4 + b];
    ranges[i] = static_cast<int32_t>(value);
  }
  BucketRanges bucket_ranges(std::move(ranges));
  // These fields repeat what the table says, so a reference to some other layout's table is caught
  // here.
  if (bucket_ranges.checksum() != data->ranges_checksum ||
      bucket_ranges.range(1) != data->minimum ||
      bucket_ranges.range(bucket_count - 1) != data->maximum) {
    return nullptr;
  }
  // counts_ref is passed by address because it is 0 in a new record and can be set later, when
  // samples need a counts block.
  return std::make_unique<Histogram>(std::string(*name), static_cast<HistogramType>(type),
                                     std::move(bucket_ranges), data->flags, &data->samples_metadata,
                                     memory_.get(), &data->counts_ref);
}

// Walks the queue from its start on each call. The name is compared first, which spares other
// records the copying of their tables. A record that has the name but fails its checks or has
// another type does not end the search.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::FindHistogram(
    std::string_view name, HistogramType type) const {
  PersistentMemoryAllocator::Iterator records(memory_.get());
  for (Reference ref = records.GetNextOfType(kTypeIdHistogram);
       ref != PersistentMemoryAllocator::kReferenceNull;
       ref = records.GetNextOfType(kTypeIdHistogram)) {
    const auto* data = static_cast<const PersistentHistogramData*>(
        memory_->GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
    if (data == nullptr || RecordName(data, memory_->GetAllocSize(ref)) != name) continue;
    std::unique_ptr<HistogramBase> histogram = GetHistogram(ref);
    if (histogram && histogram->GetHistogramType() == type) return histogram;
  }
  return nullptr;
}

PersistentHistogramAllocator::Iterator::Iterator(const PersistentHistogramAllocator* allocator)
    : allocator_(allocator), records_(allocator->memory_allocator()) {}

std::unique_ptr<HistogramBase> PersistentHistogramAllocator::Iterator::GetNext() {
  for (Reference ref = records_.GetNextOfType(kTypeIdHistogram);
       ref != PersistentMemoryAllocator::kReferenceNull;
       ref = records_.GetNextOfType(kTypeIdHistogram)) {
    if (std::unique_ptr<HistogramBase> histogram = allocator_->GetHistogram(ref)) return histogram;
  }
  return nullptr;
}

// The histogram is handed to the segment and is not entered in the registry, so finalizing it does
// not wait for a registration. The local boundaries may go out of scope, since the histogram is
// built from its own copy.
void PersistentHistogramAllocator::CreateTrackingHistograms(std::string_view name) {
  if (memory_->IsReadonly() || name.empty()) return;
  const std::string histogram_name = "UMA.PersistentAllocator." + std::string(name) + ".UsedPct";
  const BucketRanges ranges(LinearRanges(1, 101, 21));
  Reference ref = PersistentMemoryAllocator::kReferenceNull;
  std::unique_ptr<HistogramBase> histogram =
      AllocateHistogram(LINEAR_HISTOGRAM, histogram_name, &ranges, kUmaTargetedHistogramFlag, &ref);
  if (!histogram) return;
  FinalizeHistogram(ref, true);
  memory_->SetUsedHistogram(std::move(histogram));
}

void GlobalHistogramAllocator::CreateWithPersistentMemory(void* base, size_t size, size_t page_size,
                                                          uint64_t id, std::string_view name) {
  Set(std::make_unique<GlobalHistogramAllocator>(std::make_unique<PersistentMemoryAllocator>(
      base, size, page_size, id, name, PersistentMemoryAllocator::kReadWrite)));
}

void GlobalHistogramAllocator::ConstructFilePaths(const std::filesystem::path& dir,
                                                  std::string_view name,
                                                  std::filesystem::path* previous,
                                                  std::filesystem::path* active,
                                                  std::filesystem::path* spare) {
  const std::string base(name);
  if (previous) *previous = dir / (base + ".pma");
  if (active) *active = dir / (base + "-active.pma");
  if (spare) *spare = dir / (base + "-spare.pma");
}

// The name is read before release() empties the pointer. The store is published before the count
// is recorded, so that the histogram holding the count is itself created in the store.
void GlobalHistogramAllocator::Set(std::unique_ptr<GlobalHistogramAllocator> allocator) {
  CHECK(!g_histogram_allocator.load(std::memory_order_relaxed));
  const std::string name = allocator->Name();
  g_histogram_allocator.store(allocator.release(), std::memory_order_release);
  // Histograms made before the store existed stay on the heap; say how many.
  if (const size_t existing = StatisticsRecorder::GetHistogramCount()) {
    // The limit is applied before the cast, which could otherwise turn a large count negative.
    UmaHistogramCounts100("UMA.PersistentAllocator.EarlyHistograms." + name,
                          static_cast<int32_t>(std::min<size_t>(existing, INT32_MAX)));
  }
}

// Acquire pairs with the release store in Set: a thread that sees the pointer also sees the
// finished object behind it.
GlobalHistogramAllocator* GlobalHistogramAllocator::Get() {
  return g_histogram_allocator.load(std::memory_order_acquire);
}

// Returns null if no store is installed. Afterwards Set can be called again.
std::unique_ptr<GlobalHistogramAllocator> GlobalHistogramAllocator::ReleaseForTesting() {
  return std::unique_ptr<GlobalHistogramAllocator>(
      g_histogram_allocator.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace base
