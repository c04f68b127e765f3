// Layout of the writable tree and the streams filled from an in-memory snapshot.
#include <cstring>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "kestrel/minidump/minidump_extension_writers.h"
#include "kestrel/minidump/minidump_file_writer.h"
#include "kestrel/minidump/minidump_string_writer.h"
#include "kestrel/minidump/test/test_process_snapshot.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {
namespace {

using test::TestMemorySnapshot;
using test::TestProcessSnapshot;

// Reads a record by memcpy, since a file offset need not suit T's alignment. A read past the end
// fails the test but returns a zeroed value, so the remaining checks can run without touching
// memory outside the string.
template <typename T>
T At(const std::string& file, size_t offset) {
  T value;
  EXPECT_LE(offset + sizeof(T), file.size());
  if (offset + sizeof(T) > file.size()) return T{};
  memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

MinidumpHeader Header(const std::string& file) { return At<MinidumpHeader>(file, 0); }

std::vector<MinidumpDirectory> Directory(const std::string& file) {
  MinidumpHeader header = Header(file);
  std::vector<MinidumpDirectory> directory;
  for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
    // A directory entry takes 12 bytes: a 4-byte type and an 8-byte location descriptor. With no
    // streams the loop does not run and the directory is empty.
    directory.push_back(At<MinidumpDirectory>(file, header.StreamDirectoryRva + 12 * i));
  }
  return directory;
}

// Returns the first entry of that type, or nullopt, which lets tests check for absence as well as
// presence.
std::optional<MinidumpDirectory> FindStream(const std::vector<MinidumpDirectory>& directory,
                                            uint32_t type) {
  for (const MinidumpDirectory& entry : directory) {
    if (entry.StreamType == type) return entry;
  }
  return std::nullopt;
}

std::vector<uint32_t> StreamTypes(const std::string& file) {
  std::vector<uint32_t> types;
  for (const MinidumpDirectory& entry : Directory(file)) types.push_back(entry.StreamType);
  return types;
}

// A stream of fixed bytes, optionally with its own alignment, to probe the layout.
class BytesStream final : public MinidumpStreamWriter {
 public:
  BytesStream(uint32_t type, std::string bytes, size_t alignment = 4)
      : type_(type), bytes_(std::move(bytes)), alignment_(alignment) {}
  // The cast lets tests use type numbers that the enum does not name.
  MinidumpStreamType StreamType() const override { return static_cast<MinidumpStreamType>(type_); }

 protected:
  size_t SizeOfObject() override { return bytes_.size(); }
  // Overrides the base value of 4, so that one tree can mix alignments.
  size_t Alignment() override { return alignment_; }
  bool WriteObject(FileWriterInterface* file_writer) override {
    return file_writer->Write(bytes_.data(), bytes_.size());
  }

 private:
  uint32_t type_;
  std::string bytes_;
  size_t alignment_;
};

// Fails every write after the first `allowed` bytes have gone out.
class FailingFileWriter final : public FileWriterInterface {
 public:
  explicit FailingFileWriter(size_t allowed) : allowed_(allowed) {}
  bool Write(const void* data, size_t size) override {
    // A write that exceeds the budget is refused whole, not cut short, so the inner file ends
    // where an earlier write ended. The refusal leaves the budget unchanged, and a smaller write
    // could still pass.
    if (size > allowed_) return false;
    allowed_ -= size;
    return inner_.Write(data, size);
  }
  // Each piece is charged on its own, so a vector may fail after some of its pieces have gone out.
  // An empty vector counts as a failure.
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override {
    for (const WritableIoVec& iov : *iovecs) {
      if (!Write(iov.iov_base, iov.iov_len)) return false;
    }
    return !iovecs->empty();
  }
  // Seeking costs nothing from the budget; bytes written again after a seek are charged again.
  FileOffset Seek(FileOffset offset, int whence) override { return inner_.Seek(offset, whence); }
  const std::string& string() const { return inner_.string(); }

 private:
  size_t allowed_;
  StringFileWriter inner_;
};

// Without streams there is no directory either, so its offset is 0 and not 32, the end of the
// header.
TEST(MinidumpWritableTest, EmptyFileIsAHeaderAlone) {
  MinidumpFileWriter writer;
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  ASSERT_EQ(file.string().size(), 32u);
  MinidumpHeader header = Header(file.string());
  EXPECT_EQ(header.Signature, kMinidumpSignature);
  EXPECT_EQ(header.Version, 0xA793u);
  EXPECT_EQ(header.NumberOfStreams, 0u);
  EXPECT_EQ(header.StreamDirectoryRva, 0u);
}

TEST(MinidumpWritableTest, AlignmentPadsWithZerosAndEmptyNodesTakeNoPad) {
  // Header and three directory entries end at 68; a 5-byte stream ends at 73,
  // where an empty 16-aligned stream sits without pad; the next pads to 80.
  MinidumpFileWriter writer;
  ASSERT_TRUE(writer.AddStream(std::make_unique<BytesStream>(0x10001, "abcde")));
  ASSERT_TRUE(writer.AddStream(std::make_unique<BytesStream>(0x10002, "", 16)));
  ASSERT_TRUE(writer.AddStream(std::make_unique<BytesStream>(0x10003, "xyz", 16)));
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  std::vector<MinidumpDirectory> directory = Directory(file.string());
  ASSERT_EQ(directory.size(), 3u);
  // The header takes 32 bytes and three entries 3 * 12 = 36, which gives 68.
  EXPECT_EQ(directory[0].Location.Rva, 68u);
  EXPECT_EQ(directory[1].Location.Rva, 73u);
  EXPECT_EQ(directory[1].Location.DataSize, 0u);
  // 73 % 16 is 9, so 7 bytes of padding lead to 80.
  EXPECT_EQ(directory[2].Location.Rva, 80u);
  // The empty stream's offset, 73, is also where the padding of the next one begins.
  EXPECT_EQ(file.string().substr(73, 7), std::string(7, '\0'));
  EXPECT_EQ(file.string().substr(80), "xyz");
}

// The first stream of a type wins. The second is refused when it is added, which does not spoil
// the writer: the file is still written, with one directory entry.
TEST(MinidumpWritableTest, DuplicateStreamIsDiscarded) {
  test::LogCapture log;
  MinidumpFileWriter writer;
  ASSERT_TRUE(writer.AddStream(std::make_unique<BytesStream>(7, "first")));
  EXPECT_FALSE(writer.AddStream(std::make_unique<BytesStream>(7, "second")));
  EXPECT_TRUE(log.Contains("discarding duplicate stream of type 7"));
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  ASSERT_EQ(Directory(file.string()).size(), 1u);
  EXPECT_NE(file.string().find("first"), std::string::npos);
}

TEST(MinidumpWritableTest, UTF16StringOfThreeCharacters) {
  MinidumpFileWriter writer;
  class StringStream final : public MinidumpStreamWriter {
   public:
    // The string is a child node of a stream that has no bytes of its own, so both are placed at
    // offset 44, just after the 32-byte header and one 12-byte entry.
    StringStream() { string_.SetUTF8("abc"); }
    MinidumpStreamType StreamType() const override {
      return static_cast<MinidumpStreamType>(0x10000);
    }

   protected:
    size_t SizeOfObject() override { return 0; }
    std::vector<MinidumpWritable*> Children() override { return {&string_}; }
    bool WriteObject(FileWriterInterface*) override { return true; }

   private:
    MinidumpUTF16StringWriter string_;
  };
  writer.AddStream(std::make_unique<StringStream>());
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const std::string& bytes = file.string();
  // The string takes 12 bytes: a 4-byte length, three 2-byte characters and a 2-byte terminator.
  ASSERT_EQ(bytes.size(), 44u + 12u);
  // The length counts bytes and leaves out the terminator, hence 3 * 2 = 6.
  EXPECT_EQ(At<uint32_t>(bytes, 44), 6u);
  // The explicit length 8 is needed because the literal holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(bytes.substr(48), std::string("a\0b\0c\0\0\0", 8));
}

// A snapshot with one thread whose stack and one extra region are memory.
std::unique_ptr<TestProcessSnapshot> SnapshotWithMemory() {
  auto snapshot = std::make_unique<TestProcessSnapshot>();
  test::TestThreadSnapshot* thread = snapshot->AddThread(100);
  // The stack and the extra region differ in address, size and fill byte, so a test can tell their
  // contents apart in the file.
  thread->stack = std::make_unique<TestMemorySnapshot>(0x7000, 0x100, 0x11);
  snapshot->extra_memory.push_back(std::make_unique<TestMemorySnapshot>(0x9000, 0x40, 0x22));
  snapshot->AddModule("C:\\a.exe");
  return snapshot;
}

// Memory that cannot be read from the snapshot does not fail the dump. The range keeps its
// descriptor and its full size, and filler bytes take the place of the contents, so offsets stay
// valid.
TEST(MinidumpWritableTest, UnreadableMemoryIsWrittenAsFillerAndTheFileStaysConsistent) {
  auto snapshot = SnapshotWithMemory();
  snapshot->extra_memory[0]->set_should_fail(true);
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(snapshot.get());
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const std::string& bytes = file.string();
  EXPECT_EQ(Header(bytes).Signature, kMinidumpSignature);
  std::optional<MinidumpDirectory> memory_list =
      FindStream(Directory(bytes), kMinidumpStreamTypeMemoryList);
  ASSERT_TRUE(memory_list.has_value());
  ASSERT_EQ(At<uint32_t>(bytes, memory_list->Location.Rva), 2u);
  // Skips the 4-byte count and the 16-byte descriptor of the stack, which comes first in the list.
  auto extra = At<MinidumpMemoryDescriptor>(bytes, memory_list->Location.Rva + 4 + 16);
  EXPECT_EQ(extra.StartOfMemoryRange, 0x9000u);
  ASSERT_EQ(extra.Memory.DataSize, 0x40u);
  EXPECT_EQ(bytes.substr(extra.Memory.Rva, 0x40), std::string(0x40, '\xFE'));
  // The writer says so, so that a tool does not call the dump complete.
  EXPECT_EQ(writer.UnreadableMemoryRanges(), 1u);

  // The same snapshot now fails for both regions. The stack is referenced from the thread list and
  // the memory list but counts as one range, so the total is 2.
  snapshot->threads[0]->stack->set_should_fail(true);
  MinidumpFileWriter both;
  both.InitializeFromSnapshot(snapshot.get());
  StringFileWriter both_file;
  ASSERT_TRUE(both.WriteEverything(&both_file));
  EXPECT_EQ(both.UnreadableMemoryRanges(), 2u);
}

// A refused file write, unlike unreadable memory, must fail the dump. The signature has to read as
// zero in what was written, so that a reader does not take the partial file for a finished dump.
TEST(MinidumpWritableTest, FailedFileWriteFailsTheDumpAndLeavesNoSignature) {
  auto snapshot = SnapshotWithMemory();
  // Measure the full file, then let the writes stop inside the memory contents.
  size_t full_size;
  {
    // This run succeeds and shows the full size; it also confirms that no range counts as
    // unreadable when the reads work.
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(snapshot.get());
    StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    full_size = file.string().size();
    EXPECT_EQ(writer.UnreadableMemoryRanges(), 0u);
  }
  // The first two budgets fall short by 0x20 and 0x100 bytes, less than the 0x140 bytes of memory
  // contents. The budget of 100 runs out soon after the header and five directory entries, which
  // end at 32 + 5 * 12 = 92.
  for (size_t allowed : {full_size - 0x20, full_size - 0x100, size_t{100}}) {
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(snapshot.get());
    FailingFileWriter file(allowed);
    EXPECT_FALSE(writer.WriteEverything(&file)) << allowed;
    // At least the four signature bytes must exist, or the zero checked next would come from At's
    // fallback.
    ASSERT_GE(file.string().size(), 4u);
    EXPECT_EQ(At<uint32_t>(file.string(), 0), 0u) << allowed;
    // No filler stands in for memory the file writer refused.
    EXPECT_EQ(file.string().find(std::string(16, '\xFE')), std::string::npos);
  }
}

// Gives each optional stream the least input that makes it appear, then checks the whole order. A
// new stream in the file writer has to be added to this list at its place.
TEST(MinidumpFileWriterTest, StreamsInTheFixedOrder) {
  TestProcessSnapshot snapshot;
  test::TestThreadSnapshot* thread = snapshot.AddThread(5);
  // A thread name brings in the thread name stream, type 24, right after the thread list.
  thread->name = "main";
  snapshot.exception = std::make_unique<test::TestExceptionSnapshot>();
  snapshot.exception->thread_id = 5;
  snapshot.AddModule("C:\\a.exe");
  snapshot.unloaded_modules.push_back({0x1000, 0x100, 1, 2, "gone.dll"});
  // One nonzero field of the client id is enough for the stream of type 0x4B530001.
  snapshot.client_id.data_1 = 1;
  MinidumpMemoryInfo info = {};
  snapshot.memory_map.push_back(std::make_unique<test::TestMemoryMapRegionSnapshot>(info));
  snapshot.handles.push_back({"Event", 4, 0, 0x1F0003, 1, 1});
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  // The memory list, type 5, stands last.
  EXPECT_EQ(StreamTypes(file.string()),
            (std::vector<uint32_t>{7, 15, 3, 24, 6, 4, 14, 0x4B530001, 16, 12, 5}));
}

// The counterpart of the test above: with only a thread and a module, the streams for names,
// exception, unloaded modules, handles, memory map and client data are missing from the directory
// instead of being written empty.
TEST(MinidumpFileWriterTest, OptionalStreamsAreLeftOut) {
  TestProcessSnapshot snapshot;
  snapshot.AddThread(5);
  snapshot.AddModule("C:\\a.exe");
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  EXPECT_EQ(StreamTypes(file.string()), (std::vector<uint32_t>{7, 15, 3, 4, 5}));
}

// Covers the three outcomes of the id map as seen in the written thread list.
TEST(MinidumpFileWriterTest, ThreadIdsKeepTheirLowHalfUnlessTheyCollide) {
  struct Case {
    std::vector<uint64_t> ids;
    // In the first case both low halves are 5, so the ids become 0 and 1. In the third the
    // repeated id is the same thread id and no collision, so both of its records say 5.
    std::vector<uint32_t> written;
  } cases[] = {
      {{0x100000005, 0x200000005}, {0, 1}},
      {{5, 7}, {5, 7}},
      {{0x100000005, 7, 0x100000005}, {5, 7, 5}},
  };
  for (const Case& c : cases) {
    TestProcessSnapshot snapshot;
    for (uint64_t id : c.ids) snapshot.AddThread(id);
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    std::optional<MinidumpDirectory> list = FindStream(Directory(file.string()), 3);
    ASSERT_TRUE(list.has_value());
    std::vector<uint32_t> written;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      // Thread records follow the 4-byte count and are 48 bytes apart.
      written.push_back(
          At<MinidumpThread>(file.string(), list->Location.Rva + 4 + 48 * i).ThreadId);
    }
    EXPECT_EQ(written, c.written);
  }
}

// Three rules meet here: a range inside a stack is dropped, overlapping ranges become one, and an
// empty range is left out. Of five regions, two descriptors remain.
TEST(MinidumpFileWriterTest, MemoryListDropsWhatStacksCoverAndMergesTheRest) {
  TestProcessSnapshot snapshot;
  test::TestThreadSnapshot* thread = snapshot.AddThread(1);
  thread->stack = std::make_unique<TestMemorySnapshot>(0x7000, 0x1000, 0x11);
  // Bytes 0x7100 to 0x7110 lie within the stack at 0x7000 to 0x8000, so they need no entry of
  // their own.
  thread->extra_memory.push_back(std::make_unique<TestMemorySnapshot>(0x7100, 0x10, 0x33));
  // This range, 0x1080 to 0x1180, overlaps the next, 0x1000 to 0x1100. They are added out of
  // address order, so merging cannot depend on the order of arrival.
  snapshot.extra_memory.push_back(std::make_unique<TestMemorySnapshot>(0x1080, 0x100, 0x22));
  snapshot.extra_memory.push_back(std::make_unique<TestMemorySnapshot>(0x1000, 0x100, 0x44));
  // A region of size 0 must not produce a descriptor.
  snapshot.extra_memory.push_back(std::make_unique<TestMemorySnapshot>(0x3000, 0, 0x55));
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const std::string& bytes = file.string();
  std::optional<MinidumpDirectory> list = FindStream(Directory(bytes), 5);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(At<uint32_t>(bytes, list->Location.Rva), 2u);
  auto stack = At<MinidumpMemoryDescriptor>(bytes, list->Location.Rva + 4);
  // The second descriptor is at 4 + 16 = 20.
  auto merged = At<MinidumpMemoryDescriptor>(bytes, list->Location.Rva + 20);
  EXPECT_EQ(stack.StartOfMemoryRange, 0x7000u);
  EXPECT_EQ(stack.Memory.DataSize, 0x1000u);
  EXPECT_EQ(merged.StartOfMemoryRange, 0x1000u);
  // The merged range runs from 0x1000 to 0x1180.
  EXPECT_EQ(merged.Memory.DataSize, 0x180u);
  EXPECT_EQ(merged.Memory.Rva % 16, 0u);
  // The stack's descriptor in the thread list is the same range.
  auto thread_record = At<MinidumpThread>(bytes, FindStream(Directory(bytes), 3)->Location.Rva + 4);
  // Equal offsets show that the stack contents are stored once and shared by the two lists.
  EXPECT_EQ(thread_record.Stack.Memory.Rva, stack.Memory.Rva);
  // Memory follows every other record.
  for (const MinidumpDirectory& entry : Directory(bytes)) {
    EXPECT_LT(entry.Location.Rva, std::min(stack.Memory.Rva, merged.Memory.Rva));
  }
}

// A module may carry streams of its own, but not one with the memory list's type. The writer's own
// list survives, although it comes last in the directory, and the other custom stream is placed
// just before it.
TEST(MinidumpFileWriterTest, ModuleUserStreamOfTheMemoryListTypeIsDropped) {
  test::LogCapture log;
  TestProcessSnapshot snapshot;
  test::TestModuleSnapshot* module = snapshot.AddModule("C:\\a.exe");
  module->custom_streams.push_back(
      std::make_unique<UserMinidumpStream>(5, std::make_unique<TestMemorySnapshot>(0, 4, 0x66)));
  module->custom_streams.push_back(std::make_unique<UserMinidumpStream>(
      0x4B6B0002, std::make_unique<TestMemorySnapshot>(0, 4, 0x77)));
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  EXPECT_TRUE(log.Contains("discarding duplicate stream of type 5"));
  // No thread was added, yet the thread list, type 3, is still present.
  EXPECT_EQ(StreamTypes(file.string()), (std::vector<uint32_t>{7, 15, 3, 4, 0x4B6B0002, 5}));
}

// Checks unit conversion and rounding in the misc info, and that extended state shows up
// consistently in the header flags, the misc info size and the thread's context.
TEST(MinidumpFileWriterTest, MiscInfoFrequencyTimesAndExtendedState) {
  TestProcessSnapshot snapshot;
  snapshot.system->cpu_current_hz = 2500000000;
  snapshot.system->cpu_max_hz = 3200000000;
  // Times are seconds and microseconds, written as whole seconds rounded to the nearest: 3.6
  // becomes 4 and 3.4 becomes 3.
  snapshot.user_time = {3, 600000};
  snapshot.system_time = {3, 400000};
  test::TestThreadSnapshot* thread = snapshot.AddThread(1);
  thread->context_x86_64.xstate.enabled_features = CPUContextX86_64::kXStateCetU;
  thread->context_x86_64.xstate.cet_u.ssp = 0x1234;
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const std::string& bytes = file.string();
  EXPECT_EQ(Header(bytes).Flags, kMinidumpWithAvxXStateContext);
  std::optional<MinidumpDirectory> misc = FindStream(Directory(bytes), 15);
  ASSERT_TRUE(misc.has_value());
  ASSERT_EQ(misc->Location.DataSize, 1364u);
  auto info = At<MinidumpMiscInfo>(bytes, misc->Location.Rva);
  EXPECT_EQ(info.SizeOfInfo, 1364u);
  EXPECT_EQ(info.ProcessorMaxMhz, 3200u);
  // Frequencies go from Hz to MHz: 2500000000 / 1000000 = 2500.
  EXPECT_EQ(info.ProcessorCurrentMhz, 2500u);
  EXPECT_EQ(info.ProcessUserTime, 4u);
  EXPECT_EQ(info.ProcessKernelTime, 3u);
  // This must equal the DataSize of the first thread's context record, checked below, since it
  // describes that record.
  EXPECT_EQ(info.XStateData.ContextSize, 1376u);
  EXPECT_EQ(info.XStateData.Features[11].Offset, 576u);
  auto thread_record = At<MinidumpThread>(bytes, FindStream(Directory(bytes), 3)->Location.Rva + 4);
  EXPECT_EQ(thread_record.ThreadContext.DataSize, 1376u);
  // The last 16 of the 1376 context bytes begin at 1360, and ssp is the second 8-byte value there.
  EXPECT_EQ(At<uint64_t>(bytes, thread_record.ThreadContext.Rva + 1360 + 8), 0x1234u);

  // Without extended state the usual form is 832 bytes.
  thread->context_x86_64.xstate.enabled_features = 0;
  // A new writer is needed for the changed snapshot, because a written tree cannot be used again.
  MinidumpFileWriter plain;
  plain.InitializeFromSnapshot(&snapshot);
  StringFileWriter plain_file;
  ASSERT_TRUE(plain.WriteEverything(&plain_file));
  EXPECT_EQ(FindStream(Directory(plain_file.string()), 15)->Location.DataSize, 832u);
  EXPECT_EQ(Header(plain_file.string()).Flags, 0u);
}

// Runs the same processor data through both forms of the Cpu field: feature bit words for x86-64,
// and vendor, version and feature values for x86. The two x86 cases differ only in vendor.
TEST(MinidumpFileWriterTest, SystemInfoFromTheSnapshot) {
  struct Case {
    CPUArchitecture architecture;
    std::string vendor;
    uint16_t expected_architecture;
  } cases[] = {
      {kCPUArchitectureX86_64, "GenuineIntel", 9},
      {kCPUArchitectureX86, "AuthenticAMD", 0},
      {kCPUArchitectureX86, "GenuineIntel", 0},
  };
  for (const Case& c : cases) {
    TestProcessSnapshot snapshot;
    snapshot.system->architecture = c.architecture;
    snapshot.system->cpu_vendor = c.vendor;
    // The upper 16 bits become the level, 6, and the lower 16 the revision, 0x55.
    snapshot.system->cpu_revision = 0x00060055;
    snapshot.system->server = true;
    // SSE2 (26), SSE3 (32), CMPXCHG16B (45), RDRAND (62); RDTSCP (X 27); FSGSBASE (L 0).
    snapshot.system->x86_features = (1ull << 26) | (1ull << 32) | (1ull << 45) | (1ull << 62);
    snapshot.system->x86_extended_features = 1ull << 27;
    snapshot.system->x86_leaf7_features = 1;
    snapshot.system->x86_signature = 0x906EA;
    // With this false, bit 12, the Windows number for NX, must be missing from the expected mask.
    snapshot.system->nx_enabled = false;
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    const std::string& bytes = file.string();
    std::optional<MinidumpDirectory> stream = FindStream(Directory(bytes), 7);
    ASSERT_TRUE(stream.has_value());
    auto info = At<MinidumpSystemInfo>(bytes, stream->Location.Rva);
    EXPECT_EQ(info.ProcessorArchitecture, c.expected_architecture);
    EXPECT_EQ(info.ProcessorLevel, 6);
    EXPECT_EQ(info.ProcessorRevision, 0x55);
    EXPECT_EQ(info.ProductType, 3);
    EXPECT_EQ(info.PlatformId, 2u);
    EXPECT_EQ(info.BuildNumber, 18362u);
    // The service-pack text follows as a MINIDUMP_STRING.
    EXPECT_EQ(At<uint32_t>(bytes, info.CSDVersionRva), 2u * 14);
    if (c.architecture == kCPUArchitectureX86_64) {
      // The CPUID bits are translated to Windows processor feature numbers: SSE2 to 10, SSE3 to
      // 13, CMPXCHG16B to 14, FSGSBASE to 22, RDRAND to 28 and RDTSCP to 32. Bit 2 is expected
      // although none of the feature bits set above stands for it.
      uint64_t expected = (1ull << 2) | (1ull << 10) | (1ull << 13) | (1ull << 14) | (1ull << 22) |
                          (1ull << 28) | (1ull << 32);
      EXPECT_EQ(info.Cpu.OtherCpuInfo.ProcessorFeatures[0], expected);
      EXPECT_EQ(info.Cpu.OtherCpuInfo.ProcessorFeatures[1], 0u);
    } else {
      // The vendor is 12 raw bytes without a terminator, so the length has to be given.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Cpu.X86CpuInfo.VendorId), 12),
                c.vendor);
      EXPECT_EQ(info.Cpu.X86CpuInfo.VersionInformation, 0x906EAu);
      // Only the low 32 bits of x86_features fit this field. Bit 26 remains; bits 32, 45 and 62
      // are in the upper half.
      EXPECT_EQ(info.Cpu.X86CpuInfo.FeatureInformation, 1u << 26);
      // The extended feature word is filled only for the AMD vendor string and stays zero for the
      // other x86 case.
      EXPECT_EQ(info.Cpu.X86CpuInfo.AMDExtendedCpuFeatures,
                c.vendor == "AuthenticAMD" ? (1u << 27) : 0u);
    }
  }
}

// Checks handle type names shared between descriptors, and values too large for their 32-bit
// fields. Those values are logged and do not fail the dump.
TEST(MinidumpFileWriterTest, HandlesUnloadedModulesAndClippedValues) {
  test::LogCapture log;
  TestProcessSnapshot snapshot;
  // Four handles with two distinct non-empty names: the two Event handles share a string, and the
  // empty name gets none.
  snapshot.handles = {{"Mutant", 8, 0, 1, 2, 3},
                      {"Event", 4, 0, 1, 2, 3},
                      {"", 12, 0, 0, 0, 0},
                      {"Event", 16, 0, 0, 0, 0}};
  // The size is 4294967296, one more than a 32-bit field can hold.
  snapshot.unloaded_modules = {{0x10000, 0x100000000, 7, 9, "gone.dll"}};
  snapshot.AddModule("C:\\a.exe")->timestamp = static_cast<time_t>(0x100000005);
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const std::string& bytes = file.string();
  std::vector<MinidumpDirectory> directory = Directory(bytes);

  std::optional<MinidumpDirectory> handles = FindStream(directory, 12);
  ASSERT_TRUE(handles.has_value());
  auto header = At<MinidumpHandleDataStreamHeader>(bytes, handles->Location.Rva);
  EXPECT_EQ(header.SizeOfHeader, 16u);
  EXPECT_EQ(header.SizeOfDescriptor, 32u);
  ASSERT_EQ(header.NumberOfDescriptors, 4u);
  MinidumpHandleDescriptor d[4];
  for (int i = 0; i < 4; ++i) {
    // Descriptors start after the 16-byte header and are 32 bytes apart, as the two size fields
    // checked above state.
    d[i] = At<MinidumpHandleDescriptor>(bytes, handles->Location.Rva + 16 + 32 * i);
  }
  EXPECT_EQ(d[0].Handle, 8u);
  EXPECT_EQ(d[0].PointerCount, 2u);
  EXPECT_EQ(d[0].HandleCount, 3u);
  EXPECT_EQ(d[1].TypeNameRva, d[3].TypeNameRva);
  // An offset of 0 stands for no name.
  EXPECT_EQ(d[2].TypeNameRva, 0u);
  // One string per distinct name, in name order.
  EXPECT_LT(d[1].TypeNameRva, d[0].TypeNameRva);
  // Five characters of two bytes each.
  EXPECT_EQ(At<uint32_t>(bytes, d[1].TypeNameRva), 10u);

  std::optional<MinidumpDirectory> unloaded = FindStream(directory, 14);
  ASSERT_TRUE(unloaded.has_value());
  auto unloaded_header = At<MinidumpUnloadedModuleListHeader>(bytes, unloaded->Location.Rva);
  EXPECT_EQ(unloaded_header.SizeOfHeader, 12u);
  EXPECT_EQ(unloaded_header.SizeOfEntry, 24u);
  EXPECT_EQ(unloaded_header.NumberOfEntries, 1u);
  auto entry = At<MinidumpUnloadedModule>(bytes, unloaded->Location.Rva + 12);
  // An oversized image size is clamped to the maximum, not cut to its low half, which would be 0.
  EXPECT_EQ(entry.SizeOfImage, 0xFFFFFFFFu);
  EXPECT_EQ(entry.CheckSum, 7u);
  EXPECT_EQ(entry.TimeDateStamp, 9u);
  EXPECT_TRUE(log.Contains("value 4294967296 out of range"));

  auto module = At<MinidumpModule>(bytes, FindStream(directory, 4)->Location.Rva + 4);
  // A timestamp is treated differently from a size: 0x100000005 keeps its low 32 bits, 5.
  EXPECT_EQ(module.TimeDateStamp, 5u);
  EXPECT_TRUE(log.Contains("timestamp 4294967301 out of range"));
  EXPECT_EQ(module.VersionInfo.dwSignature, 0xFEEF04BDu);
  // Two 16-bit parts share each value: 0x00010002 holds 1 and 2, and 0x00070008 holds 7 and 8.
  EXPECT_EQ(module.VersionInfo.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(module.VersionInfo.dwProductVersionLS, 0x00070008u);
  EXPECT_EQ(module.VersionInfo.dwFileType, 2u);
}

// Missing module data has to stay missing in the record. Each case leaves out or swaps one source
// of identity or version and checks the checksum, the CodeView record and the fixed version info.
TEST(MinidumpModuleListWriterTest, RecordsSayOnlyWhatTheModuleHas) {
  UUID identity;
  identity.data_1 = 0x1234;
  struct Case {
    const char* what;
    uint32_t check_sum;
    bool has_version_info;
    UUID uuid;
    uint32_t age;
    std::vector<uint8_t> build_id;
    // For a UUID identity the size is 24 fixed bytes (signature, 16-byte UUID, age), the 7
    // characters of app.pdb and a terminator, 32 in all. For a build id it is the 4-byte signature
    // plus the id, here 4 + 4 = 8.
    uint32_t codeview_size;  // 0: no record
    uint32_t codeview_signature;
  } cases[] = {
      {"a module with a debug directory and a version resource",
       0xABCD,
       true,
       identity,
       3,
       {},
       24 + 7 + 1,
       0x53445352},
      {"no debug directory: no invented record", 0x77, true, UUID(), 0, {}, 0, 0},
      {"no version resource: no fixed file info",
       0,
       false,
       identity,
       1,
       {},
       24 + 7 + 1,
       0x53445352},
      {"a build id is an identity of its own", 0, true, UUID(), 0, {1, 2, 3, 4}, 8, 0x4270454C},
  };
  for (const Case& c : cases) {
    TestProcessSnapshot snapshot;
    test::TestModuleSnapshot* module = snapshot.AddModule("C:\\m.dll");
    module->check_sum = c.check_sum;
    module->has_version_info = c.has_version_info;
    module->uuid = c.uuid;
    module->age = c.age;
    module->build_id = c.build_id;
    // Set in each case, so the second one shows that a file name without a UUID or build id does
    // not create a record.
    module->debug_file_name = "app.pdb";
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file)) << c.what;
    const std::string& bytes = file.string();
    auto record = At<MinidumpModule>(bytes, FindStream(Directory(bytes), 4)->Location.Rva + 4);
    EXPECT_EQ(record.CheckSum, c.check_sum) << c.what;
    EXPECT_EQ(record.CvRecord.DataSize, c.codeview_size) << c.what;
    if (c.codeview_size) {
      EXPECT_EQ(At<uint32_t>(bytes, record.CvRecord.Rva), c.codeview_signature) << c.what;
    } else {
      // Without a record the descriptor is zero in both fields, not an offset with size 0.
      EXPECT_EQ(record.CvRecord.Rva, 0u) << c.what;
    }
    if (c.has_version_info) {
      EXPECT_EQ(record.VersionInfo.dwSignature, 0xFEEF04BDu) << c.what;
    } else {
      const MinidumpVSFixedFileInfo zero = {};
      // Compares the whole structure, so a signature or a single stray field would also be caught.
      EXPECT_EQ(memcmp(&record.VersionInfo, &zero, sizeof(zero)), 0) << c.what;
    }
  }
}

// The stream depends on content: a module alone does not bring it in, while one nonzero byte of
// the client id does. Parts without data then have offset 0.
TEST(MinidumpKestrelInfoWriterTest, StreamOnlyWhenThereIsSomethingToSay) {
  TestProcessSnapshot snapshot;
  snapshot.AddModule("C:\\a.exe");
  MinidumpFileWriter nothing;
  nothing.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(nothing.WriteEverything(&file));
  EXPECT_FALSE(FindStream(Directory(file.string()), 0x4B530001).has_value());

  // This is the last byte of the UUID, so the check of client_id[15] below also confirms the byte
  // layout, and a test for an empty id has to look at all the bytes.
  snapshot.client_id.data_5[5] = 9;
  MinidumpFileWriter client_only;
  client_only.InitializeFromSnapshot(&snapshot);
  // The file object is reused, so the first dump has to be cleared or the offsets would refer to
  // the old one.
  file.Reset();
  ASSERT_TRUE(client_only.WriteEverything(&file));
  std::optional<MinidumpDirectory> stream = FindStream(Directory(file.string()), 0x4B530001);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->Location.DataSize, 64u);
  auto info = At<MinidumpKestrelInfo>(file.string(), stream->Location.Rva);
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.client_id[15], 9u);
  EXPECT_EQ(info.simple_annotations.Rva, 0u);
  EXPECT_EQ(info.module_list.Rva, 0u);
}

// Follows the offsets from the stream record through dictionaries, module links and annotation
// objects down to the stored bytes.
TEST(MinidumpKestrelInfoWriterTest, ModuleRecordsDictionariesAndAnnotations) {
  TestProcessSnapshot snapshot;
  // Listed out of order, with one key a prefix of another, to exercise the sorting.
  snapshot.annotations_simple_map = {{"b", "2"}, {"ab", "3"}, {"a", "1"}};
  snapshot.AddModule("C:\\0.dll");
  snapshot.AddModule("C:\\1.dll");
  test::TestModuleSnapshot* third = snapshot.AddModule("C:\\2.dll");
  third->annotations_simple_map = {{"k", "v"}};
  third->annotation_objects = {{"obj", 0x8001, {1, 2, 3}}};
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const std::string& bytes = file.string();
  std::optional<MinidumpDirectory> stream = FindStream(Directory(bytes), 0x4B530001);
  ASSERT_TRUE(stream.has_value());
  auto info = At<MinidumpKestrelInfo>(bytes, stream->Location.Rva);

  // The dictionary follows the record; keys in byte order, a prefix first.
  EXPECT_EQ(info.simple_annotations.Rva, stream->Location.Rva + 64);
  // A 4-byte count and three 8-byte entries, each a pair of offsets for key and value.
  EXPECT_EQ(info.simple_annotations.DataSize, 4u + 8 * 3);
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    auto entry =
        At<MinidumpSimpleStringDictionaryEntry>(bytes, info.simple_annotations.Rva + 4 + 8 * i);
    uint32_t length = At<uint32_t>(bytes, entry.key);
    // These strings are UTF-8: a 4-byte length, the bytes, then a terminator that the length does
    // not count.
    keys.push_back(bytes.substr(entry.key + 4, length));
    EXPECT_EQ(bytes[entry.key + 4 + length], '\0');
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));

  // Only the third module has annotations, so the list holds one 12-byte link after its count. The
  // link names the module by its index in the module list, 2, and not by its position among the
  // links.
  ASSERT_EQ(info.module_list.DataSize, 4u + 12);
  EXPECT_EQ(At<uint32_t>(bytes, info.module_list.Rva), 1u);
  auto link = At<MinidumpModuleKestrelInfoLink>(bytes, info.module_list.Rva + 4);
  EXPECT_EQ(link.minidump_module_list_index, 2u);
  auto module = At<MinidumpModuleKestrelInfo>(bytes, link.location.Rva);
  EXPECT_EQ(link.location.DataSize, 28u);
  EXPECT_EQ(module.version, 1u);
  EXPECT_EQ(module.list_annotations.Rva, 0u);
  EXPECT_EQ(module.simple_annotations.DataSize, 4u + 8);
  ASSERT_EQ(module.annotation_objects.DataSize, 4u + 12);
  auto annotation = At<MinidumpAnnotation>(bytes, module.annotation_objects.Rva + 4);
  EXPECT_EQ(annotation.type, 0x8001);
  EXPECT_EQ(annotation.reserved, 0);
  // The value offset leads to a length-prefixed byte array: the length 3, then the three bytes.
  EXPECT_EQ(At<uint32_t>(bytes, annotation.value), 3u);
  EXPECT_EQ(bytes.substr(annotation.value + 4, 3), "\x01\x02\x03");
}

// A data source whose declared size is independent of the pieces it delivers, so tests can make
// the two disagree.
class PiecesDataSource final : public MinidumpUserExtensionStreamDataSource {
 public:
  PiecesDataSource(uint32_t type, std::vector<std::string> pieces, size_t declared)
      : MinidumpUserExtensionStreamDataSource(type),
        pieces_(std::move(pieces)),
        declared_(declared) {}
  size_t StreamDataSize() override { return declared_; }
  bool ReadStreamData(Delegate* delegate) override {
    for (const std::string& piece : pieces_) {
      // Stops at the first refused piece and passes the failure on, as the interface demands.
      if (!delegate->ExtensionStreamDataSourceRead(piece.data(), piece.size())) return false;
    }
    return true;
  }

 private:
  std::vector<std::string> pieces_;
  size_t declared_;
};

TEST(MinidumpUserStreamWriterTest, ExtensionStreamInPiecesAndDuplicates) {
  test::LogCapture log;
  MinidumpFileWriter writer;
  // The pieces of 4 and 6 bytes add up to the declared 10 and must arrive joined, in order and
  // with nothing between them.
  ASSERT_TRUE(writer.AddUserExtensionStream(std::make_unique<PiecesDataSource>(
      0x4B6B0002, std::vector<std::string>{"0123", "456789"}, 10)));
  // Only the type decides what is a duplicate; the different contents and size do not matter.
  EXPECT_FALSE(writer.AddUserExtensionStream(
      std::make_unique<PiecesDataSource>(0x4B6B0002, std::vector<std::string>{"x"}, 1)));
  EXPECT_TRUE(log.Contains("discarding duplicate stream of type " + std::to_string(0x4B6B0002)));
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  std::vector<MinidumpDirectory> directory = Directory(file.string());
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].Location.DataSize, 10u);
  EXPECT_EQ(file.string().substr(directory[0].Location.Rva, 10), "0123456789");
}

// The layout fixes a stream's size before its data is read, so a source that delivers more or less
// must fail the dump, or later offsets would be wrong.
TEST(MinidumpUserStreamWriterTest, SourceThatDeliversOtherThanItDeclaredFailsTheDump) {
  // The pieces total 8 bytes: 4 declared is too few and 12 too many.
  for (size_t declared : {size_t{4}, size_t{12}}) {
    MinidumpFileWriter writer;
    writer.AddUserExtensionStream(std::make_unique<PiecesDataSource>(
        0x10000, std::vector<std::string>{"0123", "4567"}, declared));
    StringFileWriter file;
    EXPECT_FALSE(writer.WriteEverything(&file)) << declared;
    // As with a refused write, the signature stays zero.
    EXPECT_EQ(At<uint32_t>(file.string(), 0), 0u);
  }
}

}  // namespace
}  // namespace kestrel
