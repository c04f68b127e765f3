/*
 * Drives the crash analysis from start to finish on fake crashed processes and checks both the
 * message it yields and the results it records. The helpers lay out detector memory, publish the
 * state's address as a module annotation and set an exception; Analyze then runs the source and
 * parses its stream back into a Crash. Guarded allocations are laid out through GuardedRegion,
 * lightweight records byte by byte in LightweightTest. The fixture's process and recorded results
 * persist between runs, so tests that loop over cases clear what they compare. Trace decoding,
 * address parsing, state validation and name lookups are tested directly.
 */
#include "components/lantern_asan/crash_handler/crash_analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "components/lantern_asan/crash_handler/lantern_asan_source.h"
#include "components/lantern_asan/crash_handler/test/fake_crashed_process.h"

namespace lantern_asan {
namespace {

using test::FakeCrashedProcess;
using test::GuardedRegion;
using test::Store;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Exception = kestrel::CrashedProcessView::Exception;
using ContextKind = kestrel::CrashedProcessView::ContextKind;
using Recorded = std::vector<std::pair<Allocator, AnalysisResult>>;

// Log and error texts carry no prefix or add their own, so expectations built from this drop the
// "0x" with substr(2).
std::string HexText(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Parameter 1 carries the faulting address, as in a Windows access violation, where parameter 0 is
// the kind of access and 0 means a read.
Exception AccessViolation(uint64_t address, ContextKind context = ContextKind::kX86_64) {
  Exception exception;
  exception.code = kAccessViolation;
  exception.parameters = {0, address};
  exception.context = context;
  return exception;
}

class CrashAnalyzerTest : public ::testing::Test {
 public:
  // Runs the whole source; the message when it yields a stream.
  std::optional<Crash> Analyze() {
    // The recorder appends and clears nothing, so the results of successive calls pile up unless
    // the test empties recorded_.
    LanternAsanSource source([this](Allocator a, AnalysisResult r) {
      recorded_.push_back({a, r});
    });
    std::optional<kestrel::ExtraStream> stream = source.ProduceStreamData(&process_);
    if (!stream) return std::nullopt;
    EXPECT_EQ(stream->stream_type, kLanternAsanStreamType);
    Crash crash;
    EXPECT_TRUE(crash.ParseFromString(stream->data));
    return crash;
  }
  // Publishes the state's address, not its contents, so a test may change the region afterwards
  // without publishing again.
  void PublishGuarded(const char* annotation = kMallocAnnotation) {
    process_.Publish(annotation, HexText(GuardedRegion::kState));
  }

  FakeCrashedProcess process_;
  Recorded recorded_;
};

// Zigzag maps an even n to n/2 and an odd n to -(n+1)/2, and a varint byte gives seven bits,
// lowest first. So 0x80 0x20 is 0x20 << 7 = 0x1000, a delta of +0x800; 0x04 then adds 2 and 0x03
// takes 2 off, which gives 0x800, 0x802, 0x800.
TEST(PackedTraceTest, Decoding) {
  struct Case {
    std::vector<uint8_t> packed;
    std::optional<std::vector<uint64_t>> trace;
  };
  // Nine bytes give 63 bits and the tenth the last one, the longest varint that fits. Counted from
  // 0, the delta wraps to 0x8000000000000000.
  std::vector<uint8_t> ten_byte_varint(9, 0xFF);
  ten_byte_varint.push_back(0x01);  // all 64 bits set: zigzag -2^63
  // Refused for its length, although its payload bits are zero and would fit.
  std::vector<uint8_t> eleven_byte_varint(10, 0x80);
  eleven_byte_varint.push_back(0x00);
  // 450 one-byte deltas exceed kMaxTraceEntries, so the trace is 1 to 400 and the rest is dropped.
  std::vector<uint8_t> many(450, 0x02);  // +1 each
  std::vector<uint64_t> first_400(400);
  for (size_t i = 0; i < first_400.size(); ++i) first_400[i] = i + 1;
  const Case cases[] = {
      {{0x02, 0x01}, std::vector<uint64_t>{1, 0}},
      {{}, std::vector<uint64_t>{}},
      {{0x80, 0x20, 0x04, 0x03}, std::vector<uint64_t>{0x800, 0x802, 0x800}},
      {{0x02, 0x80}, std::nullopt},  // cut short
      {ten_byte_varint, std::vector<uint64_t>{0x8000000000000000}},
      {eleven_byte_varint, std::nullopt},
      {many, first_400},  // the entry limit ends decoding, not an error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.packed));
    EXPECT_EQ(DecodePackedTrace(c.packed), c.trace);
  }
}

TEST(PackedTraceTest, UnpackStopsOnUncollectedOrOverlongTraces) {
  const uint8_t pool[8] = {0x02, 0x04, 0x06, 0, 0, 0, 0, 0};
  struct Case {
    AllocationRecord record;
    size_t offset;
    std::vector<uint64_t> trace;
  };
  // A record here is thread id, trace length in bytes and collected flag. Offset 1 with length 2
  // selects 0x04 0x06, deltas +2 and +3 counted from 0, hence 2 and 5. Offset 6 with length 3
  // would end at 9 in a pool of 8 and gives no trace rather than a partial one.
  const Case cases[] = {
      {{7, 3, 1}, 0, {1, 3, 6}}, {{7, 2, 1}, 1, {2, 5}}, {{7, 3, 0}, 0, {}},  // not collected
      {{7, 3, 2}, 0, {}},  // collected flag must be exactly 1
      {{7, 3, 1}, 6, {}},  // runs past the pool
      {{0, 0, 1}, 0, {}},
  };
  for (const Case& c : cases) {
    Crash::AllocationInfo info;
    UnpackStackTrace(pool, c.offset, c.record, sizeof(pool), &info);
    EXPECT_EQ(std::vector<uint64_t>(info.stack_trace().begin(), info.stack_trace().end()), c.trace);
    // The thread id is reported even when the trace is refused, and 0 stands for no thread: {7, 3,
    // 0} has an id but no trace.
    EXPECT_EQ(info.has_thread_id(), c.record.thread_id != 0);
  }
}

// The whole text must be the number, so blanks at either end refuse it. Sixteen f digits are the
// largest value accepted; a 1 with sixteen zeros is 2^64 and needs a 65th bit.
TEST(AnnotationAddressTest, HexForms) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0x1000", 0x1000},
      {"0X1000", 0x1000},
      {"+0x1f", 0x1f},
      {"DEADbeef", 0xDEADBEEF},
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},
      {" 0x1000", std::nullopt},
      {"-1", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"0x12g", std::nullopt},
      {"0x1000 ", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ParseAnnotationAddress(text), value) << '"' << text << '"';
  }
}

TEST(AllocatorStateTest, Validity) {
  FakeCrashedProcess process;
  const GuardedRegion region(&process, 8);
  // The state is eleven 8-byte fields, so field n starts at byte n * 8. Working on a copy keeps
  // the region's own state intact for the next case.
  auto state_with = [&](size_t field, uint64_t value) {
    uint8_t bytes[88];
    std::memcpy(bytes, region.state, sizeof(bytes));
    std::memcpy(bytes + field * 8, &value, 8);
    return AllocatorState::FromBytes(bytes);
  };
  // Writing the base's own value changes nothing and shows that the unspoiled state passes;
  // without this the refusals below would prove little.
  EXPECT_TRUE(state_with(0, GuardedRegion::kBase).IsValid());
  // Fields: 0 base, 1 end, 2 first, 3 num_metadata, 4 requested, 5 reserved,
  // 6 page size, 7 metadata, 8 slot table.
  const std::pair<size_t, uint64_t> invalid[] = {
      {3, 0},
      {3, 9},
      {4, 0},
      {4, 9},
      {5, 7},
      {5, 65535},
      {6, 0},
      {6, 2048},
      {2, GuardedRegion::kBase + 2 * 4096},
      {1, GuardedRegion::kBase + 4096 * 16},
      {0, GuardedRegion::kBase + 1},
      {7, 0},
      {8, 0},
  };
  // Eight slots need 2 * 8 + 1 = 17 pages, so an end 16 pages up contradicts the slot count, and
  // the first slot page lies one page above the base, not two. Likewise 9 records or 9 requested
  // slots are more than the 8 reserved.
  for (const auto& [field, value] : invalid) {
    EXPECT_FALSE(state_with(field, value).IsValid()) << field << " = " << value;
  }

  // A region laid out for 8 KiB pages is consistent in itself but not ours.
  uint64_t big[11];
  // The first slot page and the end move along with the page size, so what is left to object to is
  // that 8192 differs from kHandlerPageSize.
  std::memcpy(big, region.state, sizeof(big));
  big[6] = 8192;
  big[2] = big[0] + 8192;
  big[1] = big[0] + 8192 * 17;
  EXPECT_FALSE(AllocatorState::FromBytes(reinterpret_cast<const uint8_t*>(big)).IsValid());
}

// An access violation at `page_offset` into the region (counted from its
// first guard page), with live allocations in slots 3 and 4.
TEST_F(CrashAnalyzerTest, GuardPageHalvesAndEdges) {
  struct Case {
    const char* name;
    uint64_t fault;
    std::optional<Crash::ErrorType> error_type;
    uint64_t allocation;  // slot whose allocation is reported
  };
  GuardedRegion region(&process_, 8);
  const uint64_t page = GuardedRegion::kPage;
  // Slots 3 and 4 share this guard page, which is split at byte 2048. Offset 2047 is nearer slot 3
  // and counts as running off its end; offset 2048 is nearer slot 4 and counts as running before
  // its start.
  const uint64_t guard_after_3 = region.SlotPage(3) + page;
  const Case cases[] = {
      {"upper half of the guard after slot 3", guard_after_3 + page / 2, Crash::BUFFER_UNDERFLOW,
       4},
      {"lower half of the guard after slot 3", guard_after_3 + page / 2 - 1, Crash::BUFFER_OVERFLOW,
       3},
      {"first byte of that guard", guard_after_3, Crash::BUFFER_OVERFLOW, 3},
      {"inside slot 4's page", region.SlotPage(4) + 16, Crash::UNKNOWN, 4},
  };
  // Thread id 100 + slot shows which record was picked. No deallocation record is written, so a
  // fault inside slot 4's page is neither a use after free nor a guard page hit, hence UNKNOWN.
  for (uint64_t slot : {3, 4}) {
    region.Map(slot, static_cast<uint16_t>(slot), region.SlotPage(slot) + 64, 32);
    region.Record(static_cast<uint16_t>(slot), 420, 100 + slot, {0x02, 0x02}, 0);
  }
  PublishGuarded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorded_.clear();
    process_.exception = AccessViolation(c.fault);
    std::optional<Crash> crash = Analyze();
    ASSERT_TRUE(crash);
    EXPECT_FALSE(crash->missing_metadata());
    EXPECT_EQ(crash->error_type(), *c.error_type);
    EXPECT_EQ(crash->allocation_address(), region.SlotPage(c.allocation) + 64);
    EXPECT_EQ(crash->allocation_size(), 32u);
    EXPECT_EQ(crash->allocator(), Crash::MALLOC);
    EXPECT_EQ(crash->mode(), Crash::GUARDED_ALLOCATION);
    EXPECT_EQ(crash->region_start(), GuardedRegion::kBase);
    EXPECT_EQ(crash->region_size(), page * 17);
    EXPECT_EQ(crash->allocation().thread_id(), 100 + c.allocation);
    EXPECT_THAT(crash->allocation().stack_trace(), ElementsAre(1, 2));
    EXPECT_FALSE(crash->has_deallocation());
    EXPECT_FALSE(crash->has_free_invalid_address());
    EXPECT_THAT(recorded_, ElementsAre(std::pair(Allocator::kMalloc, AnalysisResult::kAnalysed)));
  }
}

// Offset 100 is in the lower half of the first guard page, which would point to a slot before it,
// and offset 4000 in the upper half of the last, which would point to a slot after it. Neither
// slot exists, so the lookup must stop at slots 0 and 7, with the error type following: underflow
// before slot 0, overflow after slot 7.
TEST_F(CrashAnalyzerTest, RegionEdgesMapToTheOuterSlots) {
  GuardedRegion region(&process_, 8);
  region.Map(0, 0, region.SlotPage(0), 8);
  region.Record(0, 420, 1, {0x02}, 0);
  // Slot 7 uses record 1, since the slot table and not the slot number selects the record. The 8
  // bytes at 4088 end exactly at the page's end.
  region.Map(7, 1, region.SlotPage(7) + 4088, 8);
  region.Record(1, 420, 1, {0x02}, 0);
  PublishGuarded();
  process_.exception = AccessViolation(GuardedRegion::kBase + 100);
  std::optional<Crash> crash = Analyze();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->error_type(), Crash::BUFFER_UNDERFLOW);
  EXPECT_EQ(crash->allocation_address(), region.SlotPage(0));

  process_.exception = AccessViolation(region.SlotPage(7) + GuardedRegion::kPage + 4000);
  crash = Analyze();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->error_type(), Crash::BUFFER_OVERFLOW);
  EXPECT_EQ(crash->allocation_address(), region.SlotPage(7) + 4088);
}

// The allocation keeps its deallocation record throughout, so its metadata alone would suggest a
// use after free each time. The two free addresses in the state take precedence over that.
TEST_F(CrashAnalyzerTest, FreedDoubleFreedAndInvalidFrees) {
  GuardedRegion region(&process_, 8);
  region.Map(2, 5, region.SlotPage(2) + 16, 100);
  // Byte 420 of a metadata entry holds the allocation record and byte 428 the deallocation record.
  // Both traces share one pool, so the last argument places the second at offset 2, and its first
  // delta counts from 0 again: 0x90 0x20 is 0x1010, or 0x808.
  region.Record(5, 420, 11, {0x80, 0x20}, 0);  // allocated at 0x800
  region.Record(5, 428, 12, {0x90, 0x20}, 2);  // freed at 0x808, after the allocation's bytes
  PublishGuarded();

  process_.exception = AccessViolation(region.SlotPage(2) + 16);
  std::optional<Crash> crash = Analyze();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->error_type(), Crash::USE_AFTER_FREE);
  EXPECT_THAT(crash->allocation().stack_trace(), ElementsAre(0x800));
  EXPECT_EQ(crash->deallocation().thread_id(), 12u);
  EXPECT_THAT(crash->deallocation().stack_trace(), ElementsAre(0x808));

  // A double free is reported at the freed pointer, whatever the fault was.
  region.state[9] = region.SlotPage(2) + 16;
  // Carries the changed copy of the state into the fake process's memory, where the analysis reads
  // it.
  region.Write();
  // A Windows breakpoint exception without parameters, so the address has to come from the state.
  process_.exception = Exception{0x80000003, {}, ContextKind::kX86_64, {}};
  crash = Analyze();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->error_type(), Crash::DOUBLE_FREE);

  // Field 9, the double free address, goes back to 0 for unset, leaving the invalid free in field
  // 10. That pointer lies 4 bytes into the block at offset 16 and still leads to the block's
  // metadata.
  region.state[9] = 0;
  region.state[10] = region.SlotPage(2) + 20;
  region.Write();
  crash = Analyze();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->error_type(), Crash::FREE_INVALID_ADDRESS);
  EXPECT_EQ(crash->free_invalid_address(), region.SlotPage(2) + 20);
  EXPECT_THAT(
      DescribeCrash(*crash),
      ElementsAre(
          "Detected Lantern-ASan crash for allocation at 0x" +
              HexText(region.SlotPage(2) + 16).substr(2) + " (malloc) of type free-invalid-address",
          "Invalid address passed to free() is " + HexText(region.SlotPage(2) + 20).substr(2)));
}

TEST_F(CrashAnalyzerTest, MetadataProblemsStillYieldAStream) {
  struct Case {
    const char* name;
    std::function<void(GuardedRegion&)> setup;
    std::string internal_error;
    AnalysisResult result;
  };
  const uint64_t fault_slot = 3;
  // A slot without metadata is a normal outcome: it counts as analysed and sets no internal error.
  // In the outdated case slot 3's table entry leads to record 1, whose allocation lies in slot 5.
  // Slot n is page 2n + 1, so the message names page 11 for the record and page 7 plus 8 bytes for
  // the fault. The slot table takes 8 * 2 = 16 bytes, so 15 make the read fail.
  const Case cases[] = {
      {"no metadata for the slot", [](GuardedRegion&) {}, "", AnalysisResult::kAnalysed},
      {"metadata index beyond the records",
       [&](GuardedRegion& r) {
         // Table entries are two bytes wide, so slot 3's starts at byte 6. Index 8 is one past the
         // last of the 8 records.
         Store<uint16_t>(r.process->regions[GuardedRegion::kSlotTable], 6, 8);
       },
       "Bad metadata index 8 >= 8", AnalysisResult::kBadMetadataIndex},
      {"record now describes another slot",
       [&](GuardedRegion& r) { r.Map(fault_slot, 1, r.SlotPage(5), 8); },
       "Outdated metadata index 1: slot for " +
           HexText(GuardedRegion::kBase + 4096 * 11).substr(2) + " does not match " +
           HexText(GuardedRegion::kBase + 4096 * 7 + 8).substr(2),
       AnalysisResult::kOutdatedMetadataIndex},
      {"metadata unreadable",
       [](GuardedRegion& r) { r.process->regions.erase(GuardedRegion::kMetadata); },
       "Failed to read metadata.", AnalysisResult::kMetadataReadFailed},
      {"slot table unreadable",
       [](GuardedRegion& r) { r.process->regions[GuardedRegion::kSlotTable].resize(15); },
       "Failed to read slot_to_metadata.", AnalysisResult::kSlotTableReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The region writes into process_, so the process must be replaced before the region is built.
    process_ = FakeCrashedProcess();
    recorded_.clear();
    GuardedRegion region(&process_, 8);
    c.setup(region);
    PublishGuarded(kBrickyardAnnotation);
    process_.exception = AccessViolation(region.SlotPage(fault_slot) + 8);
    std::optional<Crash> crash = Analyze();
    ASSERT_TRUE(crash);
    EXPECT_TRUE(crash->missing_metadata());
    EXPECT_FALSE(crash->has_error_type());
    EXPECT_FALSE(crash->has_allocation_address());
    EXPECT_EQ(crash->allocator(), Crash::BRICKYARD);
    EXPECT_EQ(crash->internal_error(), c.internal_error);
    // With nothing to report the field must stay unset, not hold an empty string.
    EXPECT_EQ(crash->has_internal_error(), !c.internal_error.empty());
    EXPECT_THAT(recorded_, ElementsAre(std::pair(Allocator::kBrickyard, c.result)));
    EXPECT_EQ(DescribeCrash(*crash)[0], "Detected Lantern-ASan crash with missing metadata.");
  }
}

// No case yields a stream; they differ in what is recorded. Nothing is recorded without a usable
// address, without an exception, or when a readable state shows that the fault is not the
// detector's. Otherwise the step that fails leaves its result.
TEST_F(CrashAnalyzerTest, StatesThatDoNotLeadToAnAnalysis) {
  struct Case {
    const char* name;
    std::function<void(FakeCrashedProcess&, GuardedRegion&)> setup;
    Recorded recorded;
  };
  const Recorded kNothing;
  auto malloc_only = [](AnalysisResult r) { return Recorded{{Allocator::kMalloc, r}}; };
  const Case cases[] = {
      {"ordinary crash, nothing published",
       [](FakeCrashedProcess& p, GuardedRegion&) { p.modules.clear(); }, kNothing},
      {"annotation not a string",
       [](FakeCrashedProcess& p, GuardedRegion&) {
         // The loop has already published a usable annotation, which must go first because the
         // first module with the name decides. Type 2 differs from kStringAnnotationType.
         p.modules.clear();
         p.Publish(kMallocAnnotation, HexText(GuardedRegion::kState), 2);
       },
       kNothing},
      {"leading space",
       [](FakeCrashedProcess& p, GuardedRegion&) {
         p.modules.clear();
         p.Publish(kMallocAnnotation, " " + HexText(GuardedRegion::kState));
       },
       kNothing},
      {"address 0",
       [](FakeCrashedProcess& p, GuardedRegion&) {
         p.modules.clear();
         p.Publish(kMallocAnnotation, "0x0");
       },
       kNothing},
      {"no exception", [](FakeCrashedProcess& p, GuardedRegion&) { p.exception.reset(); },
       kNothing},
      {"no context",
       [](FakeCrashedProcess& p, GuardedRegion&) { p.exception->context = ContextKind::kNone; },
       malloc_only(AnalysisResult::kNoContext)},
      {"32-bit process",
       [](FakeCrashedProcess& p, GuardedRegion&) { p.exception->context = ContextKind::k32Bit; },
       malloc_only(AnalysisResult::kNot64Bit)},
      {"memory not readable",
       [](FakeCrashedProcess& p, GuardedRegion&) { p.memory_readable = false; },
       malloc_only(AnalysisResult::kNoProcessMemory)},
      {"state unreadable",
       [](FakeCrashedProcess& p, GuardedRegion&) { p.regions.erase(GuardedRegion::kState); },
       malloc_only(AnalysisResult::kStateReadFailed)},
      {"8 KiB pages",
       [](FakeCrashedProcess&, GuardedRegion& r) {
         r.state[6] = 8192;
         r.Write();
       },
       malloc_only(AnalysisResult::kStateInvalid)},
      {"fault outside the region",
       [](FakeCrashedProcess& p, GuardedRegion&) {
         // One byte below the base, the lowest address that PointerIsMine accepts.
         p.exception = AccessViolation(GuardedRegion::kBase - 1);
       },
       kNothing},
      {"not an access violation",
       [](FakeCrashedProcess& p, GuardedRegion& r) {
         // Windows' integer division by zero. The address parameter still points into slot 1, so
         // the code alone rules the crash out.
         p.exception->code = 0xC0000094;
         (void)r;
       },
       kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_ = FakeCrashedProcess();
    recorded_.clear();
    GuardedRegion region(&process_, 8);
    PublishGuarded();
    process_.exception = AccessViolation(region.SlotPage(1));
    // Runs last, since the cases spoil parts of an otherwise explainable crash and some write
    // through process_.exception, which must hold a value by then.
    c.setup(process_, region);
    EXPECT_FALSE(Analyze());
    EXPECT_EQ(recorded_, c.recorded);
  }
}

// The first annotation is found but does not parse, and that ends the search. Falling through to
// the next module would yield a stream here.
TEST_F(CrashAnalyzerTest, FirstModuleWithTheAnnotationDecides) {
  GuardedRegion region(&process_, 8);
  process_.Publish(kMallocAnnotation, "not hex");
  PublishGuarded();  // a later module is not consulted
  process_.exception = AccessViolation(region.SlotPage(1));
  EXPECT_FALSE(Analyze());
  EXPECT_THAT(recorded_, IsEmpty());
}

// The lightweight detector's records at 0x50000000, its state at 0x60000000.
class LightweightTest : public CrashAnalyzerTest {
 public:
  static constexpr uint64_t kMetadata = 0x50000000;
  static constexpr uint64_t kState = 0x60000000;

  void SetUp() override { Publish(4, 1); }
  // Lays out the state with the mode in byte 0, the record count at 8 and the records' address at
  // 16. Clearing the modules lets a second call replace the first annotation, which would
  // otherwise still decide.
  void Publish(uint64_t count, uint8_t mode) {
    std::vector<uint8_t>& state = process_.Region(kState, 24);
    state[0] = mode;
    Store<uint64_t>(state, 8, count);
    Store<uint64_t>(state, 16, kMetadata);
    process_.Region(kMetadata, count * 120);
    process_.modules.clear();
    process_.Publish(kLightweightAnnotation, HexText(kState));
  }
  // Fills a 120-byte record: size at 0, pointer at 8, trace pool from 16, the deallocation's
  // thread id, trace length and collected flag at 108, 112 and 114, and the id at 116. The caller
  // must choose the slot as id modulo the record count, or the lookup will not find it.
  void Entry(uint64_t slot, uint32_t id, uint64_t ptr) {
    std::vector<uint8_t>& records = process_.regions[kMetadata];
    Store<uint64_t>(records, slot * 120, 48);
    Store<uint64_t>(records, slot * 120 + 8, ptr);
    Store<uint32_t>(records, slot * 120 + 108, 77);
    Store<uint16_t>(records, slot * 120 + 112, 2);
    records[slot * 120 + 114] = 1;
    records[slot * 120 + 16] = 0x06;  // 3
    records[slot * 120 + 17] = 0x03;  // -2
    Store<uint32_t>(records, slot * 120 + 116, id);
  }
  // The tag 0xEFED fills the top 16 bits and the id the 32 below; the low 16 are filler that the
  // lookup must ignore. Tagged(5) is 0xEFED000000051234.
  static uint64_t Tagged(uint64_t id) { return (0xEFEDull << 48) | (id << 16) | 0x1234; }
  void Fault(std::initializer_list<std::pair<size_t, uint64_t>> registers) {
    // On x86-64 a tagged pointer is not canonical, and Windows reports all ones as the fault
    // address for such an access. The pointer must therefore be found in the registers.
    process_.exception = AccessViolation(UINT64_MAX);
    for (const auto& [index, value] : registers) process_.exception->registers[index] = value;
  }
};

TEST_F(LightweightTest, TaggedRegisterFindsItsRecord) {
  Entry(1, 5, 0xABC000);                     // id 5 lives at 5 mod 4
  Fault({{2, Tagged(5)}, {16, Tagged(5)}});  // rcx and rip: one match
  std::optional<Crash> crash = Analyze();
  ASSERT_TRUE(crash);
  EXPECT_FALSE(crash->missing_metadata());
  EXPECT_EQ(crash->mode(), Crash::LIGHTWEIGHT_DETECTOR_MODE_1);
  EXPECT_EQ(crash->allocator(), Crash::BRICKYARD);
  EXPECT_EQ(crash->error_type(), Crash::USE_AFTER_FREE);
  EXPECT_EQ(crash->allocation_address(), 0xABC000u);
  EXPECT_EQ(crash->allocation_size(), 48u);
  EXPECT_EQ(crash->deallocation().thread_id(), 77u);
  EXPECT_THAT(crash->deallocation().stack_trace(), ElementsAre(3, 1));
  // A lightweight record holds a trace for the deallocation alone, so nothing is reported about
  // the allocating thread.
  EXPECT_FALSE(crash->has_allocation());
  EXPECT_THAT(recorded_,
              ElementsAre(std::pair(Allocator::kBrickyard, AnalysisResult::kLightweightAnalysed)));
}

TEST_F(LightweightTest, UnmatchedConflictingAndUntaggedRegisters) {
  struct Case {
    const char* name;
    uint64_t count;
    // The lambdas reach the helpers and process_ through this reference, which is why the
    // fixtures' members are public.
    std::function<void(LightweightTest&)> setup;
    std::optional<std::string> internal_error;  // none: no stream
    Recorded recorded;
  };
  auto brickyard = [](AnalysisResult r) { return Recorded{{Allocator::kBrickyard, r}}; };
  // An id is looked up at id modulo count and must equal the id stored there. With 4 records id 5
  // leads to record 1, which holds id 1, so it is outdated; with 0 records there is no modulus and
  // the id matches nothing. 32769 is one more than kMaxMetadata, so that state is invalid.
  const Case cases[] = {
      {"conflicting ids", 4,
       [](LightweightTest& t) {
         t.Entry(1, 1, 0x1000);
         t.Entry(2, 2, 0x2000);
         // Both ids match a record, so neither can be preferred and no allocation is reported.
         t.Fault({{0, Tagged(1)}, {9, Tagged(2)}});
       },
       "Found conflicting lightweight metadata IDs.",
       brickyard(AnalysisResult::kLightweightConflictingIds)},
      {"outdated id", 4,
       [](LightweightTest& t) {
         t.Entry(1, 1, 0x1000);
         t.Fault({{0, Tagged(5)}});
       },
       "The computed lightweight metadata index was invalid or outdated.",
       brickyard(AnalysisResult::kLightweightBadId)},
      {"no records at all", 0,
       [](LightweightTest& t) {
         t.Fault({{0, Tagged(5)}});
       },
       "The computed lightweight metadata index was invalid or outdated.",
       brickyard(AnalysisResult::kLightweightBadId)},
      {"records unreadable", 4,
       [](LightweightTest& t) {
         t.process_.regions.erase(kMetadata);
         // No register is tagged, yet the failure is reported, so reading the records does not
         // depend on finding a tag.
         t.Fault({});
       },
       "Failed to read lightweight metadata.",
       brickyard(AnalysisResult::kLightweightMetadataReadFailed)},
      {"no tagged register",
       4,
       [](LightweightTest& t) {
         t.Entry(1, 1, 0x1000);
         // The top 16 bits are one less than the tag, so the register does not count and the crash
         // is not claimed.
         t.Fault({{0, 0xEFEC000000010000}});
       },
       std::nullopt,
       {}},
      {"fault address reported",
       4,
       [](LightweightTest& t) {
         t.Entry(1, 1, 0x1000);
         t.Fault({{0, Tagged(1)}});
         // With a concrete fault address the access was not through a tagged pointer, so the tag
         // in the register proves nothing.
         t.process_.exception->parameters[1] = 0x1000;
       },
       std::nullopt,
       {}},
      {"not x86-64", 4,
       [](LightweightTest& t) {
         t.Entry(1, 1, 0x1000);
         t.Fault({{0, Tagged(1)}});
         t.process_.exception->context = ContextKind::k64BitOther;
       },
       std::nullopt, brickyard(AnalysisResult::kLightweightNotX86_64)},
      {"too many records", 32769,
       [](LightweightTest& t) {
         t.Fault({{0, Tagged(1)}});
       },
       std::nullopt, brickyard(AnalysisResult::kStateInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_ = FakeCrashedProcess();
    recorded_.clear();
    Publish(c.count, 2);
    c.setup(*this);
    std::optional<Crash> crash = Analyze();
    EXPECT_EQ(recorded_, c.recorded);
    ASSERT_EQ(crash.has_value(), c.internal_error.has_value());
    if (!crash) continue;
    EXPECT_EQ(crash->internal_error(), *c.internal_error);
    EXPECT_TRUE(crash->missing_metadata());
    EXPECT_EQ(crash->mode(), Crash::LIGHTWEIGHT_DETECTOR_MODE_2);
  }
}

TEST(LanternAsanSourceTest, RecordsIntoTheNamedHistograms) {
  // Histograms are shared across the test process, so samples from earlier tests would upset the
  // exact counts below.
  base::StatisticsRecorder::ResetForTesting();
  FakeCrashedProcess process;
  GuardedRegion region(&process, 8);
  process.Publish(kMallocAnnotation, HexText(GuardedRegion::kState));
  // Both annotations lead to the same state. The failed malloc analysis must not keep the
  // Brickyard one from running, so both histograms get a sample.
  process.Publish(kBrickyardAnnotation, HexText(GuardedRegion::kState));
  process.exception = AccessViolation(region.SlotPage(1), ContextKind::kNone);
  EXPECT_FALSE(LanternAsanSource().ProduceStreamData(&process));
  for (const char* name : {"Security.LanternAsan.CrashAnalysisResult.Malloc",
                           "Security.LanternAsan.CrashAnalysisResult.Brickyard"}) {
    base::HistogramBase* histogram = base::StatisticsRecorder::FindHistogram(name);
    ASSERT_TRUE(histogram) << name;
    // One sample of value 6, which is kNoContext.
    EXPECT_EQ(histogram->SnapshotSamples(), (std::map<int32_t, int32_t>{{6, 1}})) << name;
  }
}

// The lookups take plain integers, so values beyond the enums need a fallback text: 6 is one past
// kFreeInvalidAddress and 2 one past kBrickyard.
TEST(CrashNamesTest, OutOfRangeValues) {
  EXPECT_EQ(ErrorTypeName(1), "heap-buffer-underflow");
  EXPECT_EQ(ErrorTypeName(6), "unexpected error type");
  EXPECT_EQ(AllocatorName(1), "brickyard");
  EXPECT_EQ(AllocatorName(2), "unexpected allocator type");
}

}  // namespace
}  // namespace lantern_asan
