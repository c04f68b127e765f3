/*
 * Records samples by name into a store laid over a plain vector or a file, then examines the
 * result from two sides: the raw record fields, and a second read-only allocator over the same
 * memory that knows only what the records say. The fixture resets the registry around each test,
 * because registered histograms point into the store. The file tests add a directory and go
 * through several runs in one process by resetting the registry, releasing the store and opening
 * it again.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/hash/md5.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/statistics_recorder.h"
#include "testing/support/test_support.h"

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;

// Installs a global store over heap memory and takes it down again, with the
// registry that points into it.
class HistogramStoreTest : public testing::Test {
 protected:
  // Starts from an empty registry, so that names used here do not resolve to histograms registered
  // earlier.
  void SetUp() override { StatisticsRecorder::ResetForTesting(); }
  // The registry goes first, since its histograms point into the segment. The released store is
  // deleted at once, because the returned pointer is not kept.
  void TearDown() override {
    StatisticsRecorder::ResetForTesting();
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  // Words of 64 bits give the segment 8-byte alignment, and zeros make it blank. SIZE should be a
  // multiple of 8: 1024 becomes 128 words.
  GlobalHistogramAllocator* Install(size_t size = 2 << 20) {
    memory_.assign(size / 8, 0);
    GlobalHistogramAllocator::CreateWithPersistentMemory(memory_.data(), size, 0, 0, "TestStore");
    return GlobalHistogramAllocator::Get();
  }
  // Finds the queued record with the histogram's name, and leaves its reference in last_ref_. Null
  // means that the store has no such record, which the tests use to tell that a histogram lives on
  // the heap.
  PersistentHistogramData* Record(HistogramBase* histogram) {
    PersistentMemoryAllocator* memory = GlobalHistogramAllocator::Get()->memory_allocator();
    PersistentMemoryAllocator::Iterator records(memory);
    for (Reference ref = records.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram); ref;
         ref = records.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram)) {
      auto* data = static_cast<PersistentHistogramData*>(memory->GetBlockData(ref, 0, 88));
      if (histogram->histogram_name() == data->name) {
        last_ref_ = ref;
        return data;
      }
    }
    return nullptr;
  }
  // A second view of the same memory, as another process would have.
  std::unique_ptr<PersistentHistogramAllocator> Reader() {
    // The reader starts without any state of the writer's allocator, and it must not outlive
    // memory_.
    return std::make_unique<PersistentHistogramAllocator>(
        std::make_unique<PersistentMemoryAllocator>(memory_.data(), memory_.size() * 8, 0, 0, "",
                                                    PersistentMemoryAllocator::kReadOnly));
  }

  std::vector<uint64_t> memory_;
  // Set only when Record finds something and overwritten by its next match, so tests that need two
  // references copy the first.
  Reference last_ref_ = 0;
};

// The hash is stored in each record and recomputed by GetHistogram. If it came out differently,
// records in existing files would be refused.
TEST(HistogramTest, NameHashIsTheBigEndianHeadOfTheMD5) {
  // hashlib.md5(b"Stability.BrowserExitCodes").hexdigest()[:16]
  EXPECT_EQ(HashMetricName("Stability.BrowserExitCodes"), 0x2c5d1de0d3c44d56u);
  EXPECT_EQ(HashMetricName(""), 0xd41d8cd98f00b204u);
}

// The death test runs its statement in a child process, so the store installed here is untouched
// and TearDown can release it. The pattern is a regular expression, hence the escaped parentheses.
TEST_F(HistogramStoreTest, SettingTheGlobalStoreTwiceIsFatal) {
  Install();
  // The second allocator is built before Set reaches its check, so it needs real memory to work
  // on.
  static uint64_t other[64];
  EXPECT_DEATH(GlobalHistogramAllocator::CreateWithPersistentMemory(other, sizeof(other), 0, 0, ""),
               "Check failed: !g_histogram_allocator.load\\(std::memory_order_relaxed\\)");
}

TEST_F(HistogramStoreTest, SparseStabilityRecordLayout) {
  Install();
  UmaStabilityHistogramSparse("Stability.BrowserExitCodes", -1073741819);
  UmaStabilityHistogramSparse("Stability.BrowserExitCodes", 0);
  UmaStabilityHistogramSparse("Stability.BrowserExitCodes", 0);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram("Stability.BrowserExitCodes");
  ASSERT_NE(histogram, nullptr);
  PersistentHistogramData* data = Record(histogram);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->histogram_type, SPARSE_HISTOGRAM);
  // Includes kIsPersistent, which AllocateHistogram adds to the flags it is given.
  EXPECT_EQ(data->flags, 0x43);
  EXPECT_EQ(data->samples_metadata.id, 0x2c5d1de0d3c44d56u);
  EXPECT_EQ(data->logged_metadata.id, 0x2c5d1de0d3c44d57u);
  // The two zero samples leave the sum alone but count in redundant_count, which is why both
  // fields are compared.
  EXPECT_EQ(data->samples_metadata.sum, -1073741819);
  EXPECT_EQ(data->samples_metadata.redundant_count, 3);
  // max(88, name length + 81) data bytes, in a block rounded up to 8.
  const size_t wanted = std::max<size_t>(88, std::strlen("Stability.BrowserExitCodes") + 81);
  // For the 26-character name, 26 + 81 = 107 bytes are wanted. With 16 bytes of block header,
  // rounded up to 8, that makes 128, of which 112 are data.
  EXPECT_EQ(GlobalHistogramAllocator::Get()->memory_allocator()->GetAllocSize(last_ref_),
            (wanted + 16 + 7) / 8 * 8 - 16);
  // Another process sees the same samples through the records alone.
  auto reader = Reader();
  PersistentHistogramAllocator::Iterator iterator(reader.get());
  std::unique_ptr<HistogramBase> read = iterator.GetNext();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->histogram_name(), "Stability.BrowserExitCodes");
  EXPECT_EQ(read->SnapshotSamples(), (std::map<int32_t, int32_t>{{-1073741819, 1}, {0, 2}}));
  // Three samples under one name make one histogram record; the blocks holding the samples have
  // another type and are skipped.
  EXPECT_EQ(iterator.GetNext(), nullptr);
}

// Damages one field at a time and expects the record to be refused, then restores it and expects
// it to be accepted. The linear record covers the fields that describe the boundaries, the sparse
// one the ids and the name.
TEST_F(HistogramStoreTest, RecordsFailingTheirChecksAreIgnored) {
  Install();
  UmaHistogramExactLinear("Test.Linear", 3, 10);
  UmaHistogramSparse("Test.Sparse", 3);
  PersistentHistogramData* linear = Record(StatisticsRecorder::FindHistogram("Test.Linear"));
  const Reference linear_ref = last_ref_;
  PersistentHistogramData* sparse = Record(StatisticsRecorder::FindHistogram("Test.Sparse"));
  const Reference sparse_ref = last_ref_;
  auto reader = Reader();
  // Both records must be accepted while intact, or the refusals below would prove nothing.
  ASSERT_NE(reader->GetHistogram(linear_ref), nullptr);
  ASSERT_NE(reader->GetHistogram(sparse_ref), nullptr);

  struct Case {
    const char* what;
    PersistentHistogramData* record;
    Reference ref;
    void* field;
    // At most 8, the size of the buffer that saves the field.
    size_t width;
  } cases[] = {
      {"checksum", linear, linear_ref, &linear->ranges_checksum, 4},
      {"minimum", linear, linear_ref, &linear->minimum, 4},
      {"maximum", linear, linear_ref, &linear->maximum, 4},
      {"bucket count", linear, linear_ref, &linear->bucket_count, 4},
      {"ranges reference", linear, linear_ref, &linear->ranges_ref, 4},
      {"type", linear, linear_ref, &linear->histogram_type, 4},
      {"samples id", sparse, sparse_ref, &sparse->samples_metadata.id, 8},
      {"logged id", sparse, sparse_ref, &sparse->logged_metadata.id, 8},
      {"name", sparse, sparse_ref, &sparse->name[0], 1},
  };
  for (const Case& c : cases) {
    uint8_t saved[8];
    std::memcpy(saved, c.field, c.width);
    // One flipped bit is enough. In the name, the 'T' of Test.Sparse (0x54) becomes 't' (0x74),
    // and the hash no longer matches the ids.
    static_cast<uint8_t*>(c.field)[0] ^= 0x20;
    EXPECT_EQ(reader->GetHistogram(c.ref), nullptr) << c.what;
    // Restored before the next case, so that a refusal there can only come from that case's own
    // field.
    std::memcpy(c.field, saved, c.width);
    EXPECT_NE(reader->GetHistogram(c.ref), nullptr) << c.what;
  }
  // An unterminated name.
  const size_t room = reader->memory_allocator()->GetAllocSize(sparse_ref) - 80;
  std::vector<char> saved(sparse->name, sparse->name + room);
  // Fills the name area up to the end of the block, so the search for the terminator finds none.
  // For this 11-character name the block has 96 data bytes, which leaves 96 - 80 = 16 to
  // overwrite.
  std::memset(sparse->name, 'x', room);
  EXPECT_EQ(reader->GetHistogram(sparse_ref), nullptr);
  std::memcpy(sparse->name, saved.data(), room);
}

// The first sample waits in the 16-bit halves of one word; the counts record
// appears when it cannot hold the next one.
TEST_F(HistogramStoreTest, SingleSampleWordAndCountsRecord) {
  // With 70001 buckets, a single boundary table already takes 70002 * 4 = 280008 bytes.
  Install(8 << 20);
  struct Step {
    int32_t value;
    int32_t count;
  };
  // A word holds one bucket and one count, each up to 65535. So 65535 samples of value 3 fit,
  // while one more, or 65536 at once, does not. Bucket 65535 fits and bucket 65536 does not, even
  // for a single sample. A second bucket also forces the move, however small the counts are.
  struct Case {
    const char* name;
    int32_t exclusive_max;
    std::vector<Step> steps;
    bool counts_record;
  } cases[] = {
      {"One.Bucket", 10, {{3, 1}, {3, 1}}, false},
      {"Two.Buckets", 10, {{3, 1}, {4, 1}}, true},
      {"Fills.Word", 10, {{3, 65535}}, false},
      {"Overflows.Word", 10, {{3, 65535}, {3, 1}}, true},
      {"Too.Many.At.Once", 10, {{3, 65536}}, true},
      {"High.Bucket", 70000, {{65536, 1}}, true},
      {"Highest.Low.Bucket", 70000, {{65535, 1}}, false},
  };
  for (const Case& c : cases) {
    HistogramBase* histogram =
        LinearHistogram::FactoryGet(c.name, 1, c.exclusive_max, c.exclusive_max + 1, 0);
    std::map<int32_t, int32_t> expected;
    int64_t sum = 0, total = 0;
    for (const Step& step : c.steps) {
      histogram->AddCount(step.value, step.count);
      // Adds up repeated values: two steps of {3, 1} are expected as one entry with count 2.
      expected[step.value] += step.count;
      sum += int64_t{step.value} * step.count;
      total += step.count;
    }
    PersistentHistogramData* data = Record(histogram);
    ASSERT_NE(data, nullptr) << c.name;
    EXPECT_EQ(data->counts_ref != 0, c.counts_record) << c.name;
    if (c.counts_record) {
      // Once the counts record is in use the word has to be empty, or its samples would be counted
      // twice.
      EXPECT_EQ(data->samples_metadata.single_sample, 0u) << c.name;
    }
    EXPECT_EQ(histogram->SnapshotSamples(), expected) << c.name;
    EXPECT_EQ(data->samples_metadata.sum, sum) << c.name;
    EXPECT_EQ(data->samples_metadata.redundant_count, total) << c.name;
    auto reader = Reader();
    // last_ref_ was set by the call to Record above. The reader has to reach the same totals
    // whether the samples are in the word or in the counts record.
    std::unique_ptr<HistogramBase> read = reader->GetHistogram(last_ref_);
    ASSERT_NE(read, nullptr) << c.name;
    EXPECT_EQ(read->SnapshotSamples(), expected) << c.name;
  }
}

// Writers race through the single-sample word into the counts record, and
// through finding or adding sparse sample records: no sample may be lost.
TEST_F(HistogramStoreTest, ConcurrentWritersLoseNoSamples) {
  // The histograms do not exist yet, so the threads also race to create them.
  Install();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The threads start on the values 0, 1, 2 and 0, so a second bucket is needed almost at
        // once and the word has to be given up while others are writing.
        UmaHistogramExactLinear("Race.Linear", (t + i) % 3, 10);
        // Here the starting values are 0, 2, 4 and 1, so different sample records are added at
        // about the same time.
        UmaHistogramSparse("Race.Sparse", (t * 7 + i) % 5);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto reader = Reader();
  PersistentHistogramAllocator::Iterator iterator(reader.get());
  int histograms = 0;
  while (std::unique_ptr<HistogramBase> histogram = iterator.GetNext()) {
    ++histograms;
    int64_t total = 0;
    for (const auto& [value, count] : histogram->SnapshotSamples()) total += count;
    EXPECT_EQ(total, kThreads * kPerThread) << histogram->histogram_name();
    // redundant_count is kept apart from the buckets, so both must reach 4 * 2000 = 8000.
    EXPECT_EQ(histogram->redundant_count(), kThreads * kPerThread);
  }
  // Threads that lost the race to create a histogram must not have left a second queued record
  // behind.
  EXPECT_EQ(histograms, 2);
  EXPECT_FALSE(reader->memory_allocator()->IsCorrupt());
}

TEST_F(HistogramStoreTest, OneRangesRecordPerLayoutAndDuplicatesAreRetired) {
  GlobalHistogramAllocator* store = Install();
  UmaHistogramEnumeration("Enum.A", 1, 6);
  UmaHistogramEnumeration("Enum.B", 2, 6);
  const Reference a = Record(StatisticsRecorder::FindHistogram("Enum.A"))->ranges_ref;
  // Equal layouts lead to the same entry in the allocator's map, so both records refer to one
  // table.
  EXPECT_EQ(Record(StatisticsRecorder::FindHistogram("Enum.B"))->ranges_ref, a);

  const BucketRanges ranges(LinearRanges(1, 6, 7));
  Reference ref = 0;
  // Allocating directly, without asking the registry, produces the second record that a thread
  // losing a race would hold.
  auto duplicate = store->AllocateHistogram(LINEAR_HISTOGRAM, "Enum.A", &ranges, 0, &ref);
  ASSERT_NE(duplicate, nullptr);
  store->FinalizeHistogram(ref, false);
  EXPECT_EQ(store->memory_allocator()->GetType(ref), 0u);
  // This walk takes blocks of every type, so the retired record would show up even as type 0 if it
  // had been queued.
  PersistentMemoryAllocator::Iterator records(store->memory_allocator());
  while (Reference queued = records.GetNext(nullptr)) EXPECT_NE(queued, ref);
}

TEST_F(HistogramStoreTest, HistogramsFromBeforeTheStoreAreCountedAndStayOnTheHeap) {
  UmaHistogramBoolean("Early.One", true);
  UmaHistogramBoolean("Early.Two", false);
  Install();
  // The name is already registered, so the sample goes to the existing heap histogram, although a
  // store is now installed.
  UmaHistogramBoolean("Early.One", true);
  EXPECT_EQ(Record(StatisticsRecorder::FindHistogram("Early.One")), nullptr);
  HistogramBase* early =
      StatisticsRecorder::FindHistogram("UMA.PersistentAllocator.EarlyHistograms.TestStore");
  ASSERT_NE(early, nullptr);
  ASSERT_NE(Record(early), nullptr);
  // Two histograms existed when the store was set. The histogram with this count was created
  // afterwards, so it is not included.
  EXPECT_EQ(early->SnapshotSamples(), (std::map<int32_t, int32_t>{{2, 1}}));
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Early.One")->SnapshotSamples(),
            (std::map<int32_t, int32_t>{{1, 2}}));
}

TEST_F(HistogramStoreTest, FullStoreKeepsHistogramsOnTheHeap) {
  Install(1024);
  // Each of these records takes 112 bytes with its header, so twenty would need 2240 bytes and the
  // 1024-byte segment runs out on the way.
  for (int i = 0; i < 20; ++i) UmaHistogramSparse("Filler." + std::to_string(i), i);
  EXPECT_TRUE(GlobalHistogramAllocator::Get()->memory_allocator()->IsFull());
  UmaHistogramCounts100("After.Full", 7);
  HistogramBase* after = StatisticsRecorder::FindHistogram("After.Full");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->SnapshotSamples().size(), 1u);
  // Running out of space is an ordinary condition and must not mark the segment as corrupt.
  EXPECT_FALSE(GlobalHistogramAllocator::Get()->memory_allocator()->IsCorrupt());
}

TEST_F(HistogramStoreTest, TrackingHistogramBelongsToTheSegment) {
  GlobalHistogramAllocator* store = Install();
  store->CreateTrackingHistograms("TestStore");
  HistogramBase* used = store->memory_allocator()->used_histogram();
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->histogram_name(), "UMA.PersistentAllocator.TestStore.UsedPct");
  // Record finds it because CreateTrackingHistograms queues the record, although the registry does
  // not know the histogram.
  PersistentHistogramData* data = Record(used);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->histogram_type, LINEAR_HISTOGRAM);
  EXPECT_EQ(data->minimum, 1);
  EXPECT_EQ(data->maximum, 101);
  EXPECT_EQ(data->bucket_count, 21u);
  EXPECT_EQ(StatisticsRecorder::FindHistogram(used->histogram_name()), nullptr);
}

class MetricsFileTest : public HistogramStoreTest {
 protected:
  // ASSERT_TRUE needs a function returning void. On failure it leaves only this helper, and the
  // calling test goes on.
  static void WriteFile(const std::filesystem::path& path, const std::string& contents) {
    ASSERT_TRUE(testing_support::WriteStringToFile(path, contents));
  }
  // TearDown releases the store before this member is destroyed, so no file in the directory is
  // still mapped by then.
  testing_support::ScopedTempDir dir_;
};

TEST_F(MetricsFileTest, RotationMovesActiveToPreviousAndSpareToActive) {
  std::filesystem::path previous, active, spare;
  GlobalHistogramAllocator::ConstructFilePaths(dir_.path(), "KestrelMetrics", &previous, &active,
                                               &spare);
  EXPECT_EQ(previous.filename(), L"KestrelMetrics.pma");
  EXPECT_EQ(active.filename(), L"KestrelMetrics-active.pma");
  EXPECT_EQ(spare.filename(), L"KestrelMetrics-spare.pma");
  // The three contents differ, so the checks below can tell which file ended up where. This one
  // has to be replaced.
  WriteFile(previous, "two runs ago");
  WriteFile(active, "last run");
  WriteFile(spare, std::string(65536, '\0'));  // a blank segment made ahead of time
  ASSERT_TRUE(GlobalHistogramAllocator::CreateWithActiveFileInDir(dir_.path(), 1 << 20, 5,
                                                                  "KestrelMetrics"));
  EXPECT_EQ(testing_support::ReadFileToString(previous), "last run");
  EXPECT_FALSE(std::filesystem::exists(spare));
  // The spare keeps its own length.
  PersistentMemoryAllocator* memory = GlobalHistogramAllocator::Get()->memory_allocator();
  // The 1 MiB asked for applies to a new file; the spare was 65536 bytes long and stays so.
  EXPECT_EQ(memory->size(), 65536u);
  EXPECT_EQ(memory->memory_kind(), PersistentMemoryAllocator::MEM_FILE);
  EXPECT_EQ(memory->Name(), "KestrelMetrics");
  EXPECT_EQ(memory->Id(), 5u);
  UmaStabilityHistogramSparse("Stability.BrowserExitCodes", 0);
  // Flushed and then released, so that the file can be read back as the finished run left it.
  memory->Flush(true);
  StatisticsRecorder::ResetForTesting();
  GlobalHistogramAllocator::ReleaseForTesting();
  const std::string written = testing_support::ReadFileToString(active);
  ASSERT_EQ(written.size(), 65536u);
  EXPECT_EQ(written.substr(0, 4), std::string("\xDC\x05\x83\x40", 4));

  // The next run finds no spare: a new active file of the requested size.
  ASSERT_TRUE(GlobalHistogramAllocator::CreateWithActiveFileInDir(dir_.path(), 1 << 20, 0,
                                                                  "KestrelMetrics"));
  // The size now comes from the request, 1048576 bytes, and the first run's file has become the
  // previous one unchanged.
  EXPECT_EQ(GlobalHistogramAllocator::Get()->memory_allocator()->size(), 1u << 20);
  EXPECT_EQ(testing_support::ReadFileToString(previous), written);
}

TEST_F(MetricsFileTest, ExistingFilesOfUnusableLengthAreRefusedAndKept) {
  const std::filesystem::path path = dir_.path() / L"odd.pma";
  // Neither length is a multiple of 8.
  for (size_t length : {60u, 4100u}) {
    WriteFile(path, std::string(length, '\0'));
    EXPECT_FALSE(GlobalHistogramAllocator::CreateWithFile(path, 1 << 20, 0, "x")) << length;
    // A refused file must leave no store behind; otherwise the next round would run into the check
    // in Set.
    EXPECT_EQ(GlobalHistogramAllocator::Get(), nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), length);
  }
}

TEST_F(MetricsFileTest, ReopenedFileFindsItsHistogramsAgain) {
  const std::filesystem::path path = dir_.path() / L"reopened.pma";
  ASSERT_TRUE(GlobalHistogramAllocator::CreateWithFile(path, 1 << 16, 0, "R"));
  UmaHistogramSparse("Test.Reopened", 9);
  // Dropping the registry and then the store leaves the file as the only memory of the first run.
  StatisticsRecorder::ResetForTesting();
  GlobalHistogramAllocator::ReleaseForTesting();
  ASSERT_TRUE(GlobalHistogramAllocator::CreateWithFile(path, 1 << 16, 0, "R"));
  UmaHistogramSparse("Test.Reopened", 9);
  // One sample from each run: the second run went on counting in the record it found.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Test.Reopened")->SnapshotSamples(),
            (std::map<int32_t, int32_t>{{9, 2}}));
  PersistentHistogramAllocator::Iterator iterator(GlobalHistogramAllocator::Get());
  ASSERT_NE(iterator.GetNext(), nullptr);
  // A single record also shows that no count of early histograms was written, as the registry was
  // empty at both openings.
  EXPECT_EQ(iterator.GetNext(), nullptr);
}

}  // namespace
}  // namespace base
