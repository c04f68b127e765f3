/*
 * Tests how a module's crash-info record, annotations and user streams are read, using a fake
 * process memory. FakeClient writes a valid record for either pointer width, the tests then alter
 * single fields or attach lists, and MakeModule runs the real ModuleSnapshotWin over the result.
 * Most checks go through that module rather than the readers themselves, and the captured log
 * shows why something was dropped. The client must outlive the module, which keeps a pointer to
 * its memory.
 */
#include "kestrel/snapshot/win/kestrel_info_reader.h"

#include <chrono>

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/snapshot/win/module_snapshot_win.h"
#include "kestrel/snapshot/win/test/fake_pe_image.h"

namespace kestrel {
namespace {

// The regions lie far enough apart for the largest lists built below, and all addresses fit in 32
// bits, so the same constants serve both layouts.
constexpr WinVMAddress kImage = 0x400000;
constexpr uint32_t kImageSize = 0x10000;
constexpr uint32_t kRecordRva = 0x1000;
constexpr WinVMAddress kDictionary = 0x500000;
constexpr WinVMAddress kRanges = 0x510000;
constexpr WinVMAddress kStreams = 0x520000;
constexpr WinVMAddress kStreamData = 0x530000;
constexpr WinVMAddress kList = 0x540000;
constexpr WinVMAddress kAnnotations = 0x550000;
constexpr WinVMAddress kNames = 0x600000;
constexpr WinVMAddress kValues = 0x700000;

// A client's crash-info record and what it points to, in either layout.
class FakeClient {
 public:
  explicit FakeClient(bool is_64_bit, uint32_t section_size = 0)
      : is_64_bit_(is_64_bit),
        pointer_(is_64_bit ? 8 : 4),
        image_(&memory_, is_64_bit, kImage, kImageSize) {
    // 24 bytes of fixed fields and four pointers: 56 bytes for a 64-bit client, 40 for a 32-bit
    // one.
    record_size_ = static_cast<uint32_t>(24 + 4 * pointer_);
    image_.AddSection("KSTRinfo", kRecordRva, section_size ? section_size : record_size_);
    WriteU32(0, kKestrelInfoSignature);
    WriteU32(4, record_size_);
    WriteU32(8, kKestrelInfoVersion);
  }

  // Offsets are relative to the start of the record, so a test can overwrite any field the
  // constructor filled in.
  void WriteU32(size_t offset, uint32_t value) {
    memory_.WriteValue<uint32_t>(kImage + kRecordRva + offset, value);
  }
  void WriteByte(size_t offset, uint8_t value) {
    memory_.WriteValue<uint8_t>(kImage + kRecordRva + offset, value);
  }
  // Pointers are stored at the client's width; writing 8 bytes in the 32-bit layout would
  // overwrite the neighbouring field.
  void WritePointer(WinVMAddress at, WinVMAddress value) {
    if (is_64_bit_) {
      memory_.WriteValue<uint64_t>(at, value);
    } else {
      memory_.WriteValue<uint32_t>(at, static_cast<uint32_t>(value));
    }
  }
  // Index 1 is the simple dictionary, 2 the user streams and 3 the annotation list. In a 64-bit
  // record index 2 lands at offset 24 + 2 * 8 = 40.
  void SetRecordPointer(int index, WinVMAddress value) {
    WritePointer(kImage + kRecordRva + 24 + index * pointer_, value);
  }

  // May be called repeatedly to fill several slots of the same dictionary. An entry takes 512
  // bytes, 256 for the key and 256 for the value, so entry 3 starts at offset 1536.
  void SetDictionaryEntry(int index, const std::string& key, const std::string& value) {
    SetRecordPointer(1, kDictionary);
    memory_.Map(kDictionary, kSimpleStringDictionarySize);
    memory_.WriteString(kDictionary + index * 512, key);
    memory_.WriteString(kDictionary + index * 512 + 256, value);
  }

  // Annotations with the given value sizes; a size of 0 is an unset annotation.
  void SetAnnotations(const std::vector<uint32_t>& sizes) {
    SetRecordPointer(3, kList);
    // A node is three pointers (link, name, value), a 4-byte size, a 2-byte type and 2 bytes of
    // padding: 32 or 20 bytes.
    const size_t node = 3 * pointer_ + 8;
    // The list object holds the tail pointer, the head node and the tail node in that order, which
    // puts the tail at offset 40 in the 64-bit layout.
    const WinVMAddress tail = kList + pointer_ + node;
    WritePointer(kList, tail);
    memory_.Map(kList, pointer_ + 2 * node);
    WinVMAddress previous = kList + pointer_;  // the head's link_node
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The 0x40 spacing exceeds either node size, so nodes never overlap.
      const WinVMAddress at = kAnnotations + i * 0x40;
      memory_.Map(at, node);
      WritePointer(previous, at);
      const WinVMAddress name = kNames + i * 0x100;
      memory_.WriteString(name, "name" + std::to_string(i));
      memory_.Map(name, 256);
      WritePointer(at + pointer_, name);
      const WinVMAddress value = kValues + i * 0x10000;
      // An unset annotation still gets one mapped byte, because the marker below is written
      // whatever the size.
      memory_.Map(value, std::max<uint32_t>(sizes[i], 1));
      // The first byte carries the annotation's index, which lets a test tell whose value it
      // received.
      memory_.WriteValue<uint8_t>(value, static_cast<uint8_t>(i));
      WritePointer(at + 2 * pointer_, value);
      memory_.WriteValue<uint32_t>(at + 3 * pointer_, sizes[i]);
      memory_.WriteValue<uint16_t>(at + 3 * pointer_ + 4, static_cast<uint16_t>(0x100 + i));
      previous = at;
    }
    // Ends the list at the sentinel. With no sizes given, this links the head straight to the
    // tail.
    WritePointer(previous, tail);
  }

  // Stream entries (size, next index or -1); data at kStreamData.
  void SetStreams(const std::vector<std::pair<uint64_t, int>>& entries) {
    // Stream entries have 8-byte fields in both layouts, unlike the record's own pointers, so
    // nothing here depends on the width.
    SetRecordPointer(2, kStreams);
    memory_.WriteString(kStreamData, "stream bytes");
    for (size_t i = 0; i < entries.size(); ++i) {
      const WinVMAddress at = kStreams + i * 32;
      // A negative index writes a next address of 0, which ends the list; an index already used
      // builds a cycle.
      memory_.WriteValue<uint64_t>(at,
                                   entries[i].second < 0 ? 0 : kStreams + entries[i].second * 32);
      // All entries share the same data, whose text is 12 characters long; hence the size 12 used
      // for good streams.
      memory_.WriteValue<uint64_t>(at + 8, kStreamData);
      memory_.WriteValue<uint64_t>(at + 16, entries[i].first);
      memory_.WriteValue<uint32_t>(at + 24, static_cast<uint32_t>(0x4b6b0100 + i));
    }
  }

  // Runs the real initialization against the fake image and returns its result.
  bool MakeModule(ModuleSnapshotWin* module) {
    ProcessInfo::Module entry;
    entry.name = L"C:\\fake\\client.dll";
    entry.dll_base = kImage;
    entry.size = kImageSize;
    // Tests readability by actually reading the range. The module calls this only during
    // Initialize and after its own size and range checks, so the buffer is not allocated for
    // ranges those reject.
    auto readable = [this](const CheckedAddressRange& range) {
      std::vector<uint8_t> bytes(static_cast<size_t>(range.Size()));
      return memory_.Read(range.Base(), bytes.size(), bytes.data());
    };
    return module->Initialize(&memory_, is_64_bit_, entry, readable);
  }

  test::FakeProcessMemory& memory() { return memory_; }
  uint32_t record_size() const { return record_size_; }

 private:
  bool is_64_bit_;
  size_t pointer_;
  test::FakeProcessMemory memory_;
  test::FakePEImage image_;
  uint32_t record_size_;
};

// The parameter is true for the 64-bit layout and false for the 32-bit one.
class KestrelInfoTest : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Layouts, KestrelInfoTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "64" : "32"; });

// Covers one well-formed client from end to end, with an odd value mixed into each kind of data.
TEST_P(KestrelInfoTest, ReadsAnnotationsOptionsAndStreams) {
  FakeClient client(GetParam());
  client.WriteU32(12, 0x100000);
  client.WriteByte(20, 1);
  client.WriteByte(21, 2);
  client.WriteByte(22, 7);  // invalid: unset
  client.SetDictionaryEntry(0, "alpha", "one");
  // The two entries with the same key are apart, with free slots between them, so this also shows
  // that the scan does not stop at a gap.
  client.SetDictionaryEntry(3, "k", "first");
  client.SetDictionaryEntry(9, "k", "second");
  client.SetDictionaryEntry(10, "", "free entry");
  // Key and value fill their 256-byte fields completely and leave no room for a terminator.
  client.SetDictionaryEntry(11, std::string(256, 'x'), std::string(256, 'y'));
  // Of the four, the second is unset and the third exceeds the value limit, so three come back:
  // name0, name2 and name3, with name2 truncated.
  client.SetAnnotations({4, 0, 30000, 2});

  // Capturing must start before the module is made, because the TriState warning is logged during
  // initialization.
  test::LogCapture log;
  ModuleSnapshotWin module;
  ASSERT_TRUE(client.MakeModule(&module));
  KestrelInfoClientOptions options;
  module.GetKestrelOptions(&options);
  EXPECT_EQ(options.kestrel_handler_behavior, TriState::kEnabled);
  EXPECT_EQ(options.system_crash_reporter_forwarding, TriState::kDisabled);
  EXPECT_EQ(options.gather_indirectly_referenced_memory, TriState::kUnset);
  EXPECT_EQ(options.indirectly_referenced_memory_cap, 0x100000u);
  EXPECT_TRUE(log.Contains("Unsetting invalid TriState 7")) << log.Text();

  const std::map<std::string, std::string> expected = {
      {"alpha", "one"}, {"k", "first"}, {std::string(256, 'x'), std::string(256, 'y')}};
  EXPECT_EQ(module.AnnotationsSimpleMap(), expected);
  EXPECT_TRUE(log.Contains(":INFO:")) << log.Text();
  EXPECT_TRUE(log.Contains("duplicate simple annotation k in C:\\fake\\client.dll")) << log.Text();

  const std::vector<AnnotationSnapshot> annotations = module.AnnotationObjects();
  ASSERT_EQ(annotations.size(), 3u);
  EXPECT_EQ(annotations[0].name, "name0");
  EXPECT_EQ(annotations[0].type, 0x100);
  EXPECT_EQ(annotations[0].value, std::vector<uint8_t>({0, 0, 0, 0}));
  EXPECT_EQ(annotations[1].name, "name2");
  EXPECT_EQ(annotations[1].value.size(), kAnnotationValueMaxSize);
  EXPECT_EQ(annotations[1].value[0], 2);
  EXPECT_EQ(annotations[2].name, "name3");
  EXPECT_EQ(annotations[2].type, 0x103);
}

// Checks that a bad record costs the module its annotations but not its existence, and that each
// cause is logged.
TEST_P(KestrelInfoTest, RecordsThatAreRejectedOrShort) {
  struct Case {
    const char* what;
    uint32_t section_size;  // 0: the layout size
    uint32_t signature;
    uint32_t version;
    int record_size;  // -1: the layout size
    bool accepted;
    const char* log;
  } cases[] = {
      {"bad signature", 0, 0x4B536165, 1, -1, false,
       "unexpected kestrel info signature 0x4b536165"},
      {"wrong version", 0, kKestrelInfoSignature, 2, -1, false, "unexpected version 2"},
      {"tiny section", 4, kKestrelInfoSignature, 1, -1, false,
       "small kestrel info section size 4, C:\\fake\\client.dll"},
      {"long record", 80, kKestrelInfoSignature, 1, 80, true, "large kestrel info size 80"},
      {"record larger than its section", 0, kKestrelInfoSignature, 1, 200, false,
       "large for section size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client(GetParam(), c.section_size);
    // These overwrite the valid header written by the constructor, so each case departs from a
    // good record only where its row says.
    client.WriteU32(0, c.signature);
    client.WriteU32(8, c.version);
    if (c.record_size >= 0) client.WriteU32(4, static_cast<uint32_t>(c.record_size));
    client.WriteByte(20, 1);
    client.SetDictionaryEntry(0, "key", "value");
    test::LogCapture log;
    ModuleSnapshotWin module;
    ASSERT_TRUE(client.MakeModule(&module));  // the module stands without its record
    EXPECT_EQ(module.AnnotationsSimpleMap().size(), c.accepted ? 1u : 0u);
    KestrelInfoClientOptions options;
    module.GetKestrelOptions(&options);
    // Options and annotations come from separate readings of the record. With a claimed size of
    // 200, the annotation path refuses a record larger than its section, while the options path
    // clamps the read to the layout size, which fits, and still sees the enabled byte.
    if (c.accepted || c.record_size > 0) {
      EXPECT_EQ(options.kestrel_handler_behavior, TriState::kEnabled);
    } else {
      EXPECT_EQ(options.kestrel_handler_behavior, TriState::kUnset);
    }
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }

  // An older writer's shorter record: the missing pointers read as 0.
  FakeClient old(GetParam());
  // The size covers the fixed fields and the first two pointers, 40 or 32 bytes. The dictionary is
  // therefore found, while the stream and list pointers written below lie past the claimed end and
  // must be ignored although they are present in memory.
  old.WriteU32(4, 24 + 2 * (GetParam() ? 8 : 4));
  old.SetDictionaryEntry(0, "key", "value");
  old.SetAnnotations({4});
  old.SetStreams({{4, -1}});
  ModuleSnapshotWin module;
  ASSERT_TRUE(old.MakeModule(&module));
  EXPECT_EQ(module.AnnotationsSimpleMap().size(), 1u);
  EXPECT_TRUE(module.AnnotationObjects().empty());
  EXPECT_TRUE(module.CustomMinidumpStreams().empty());
}

TEST_P(KestrelInfoTest, AnnotationWalkIsCappedAndStopsAtUnreadableLinks) {
  {
    FakeClient client(GetParam());
    // 450 is more than the cap, so exactly kMaxAnnotations must come back.
    client.SetAnnotations(std::vector<uint32_t>(450, 1));
    ModuleSnapshotWin module;
    ASSERT_TRUE(client.MakeModule(&module));
    EXPECT_EQ(module.AnnotationObjects().size(), kMaxAnnotations);
  }
  {
    FakeClient client(GetParam());
    client.SetAnnotations({1, 1, 1});
    // The address is not mapped. The first two annotations are complete before the walk reaches
    // index 2 and fails there.
    client.WritePointer(kAnnotations + 0x40, 0x990000);  // the second's link
    test::LogCapture log;
    ModuleSnapshotWin module;
    ASSERT_TRUE(client.MakeModule(&module));
    EXPECT_EQ(module.AnnotationObjects().size(), 2u);
    EXPECT_TRUE(log.Contains("could not read annotation at index 2")) << log.Text();
  }
}

// Checks which streams survive when the client's list is cyclic, too long or points to unusable
// memory.
TEST_P(KestrelInfoTest, UserStreamsAreBoundedAndChecked) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, int>> entries;
    size_t streams;
    const char* log;
  } cases[] = {
      {"empty entry skipped, its next followed", {{0, 1}, {12, -1}}, 1, nullptr},
      {"cycle", {{12, 1}, {12, 0}}, 2, "revisits"},
      {"self loop", {{12, 0}}, 1, "revisits"},
      {"unreadable range", {{0x100000, -1}}, 0, "dropping user data stream"},
      {"4 GiB", {{0x100000000ull, -1}}, 0, "dropping user data stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client(GetParam());
    client.SetStreams(c.entries);
    test::LogCapture log;
    ModuleSnapshotWin module;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.MakeModule(&module));
    // Catches a walk that ends but takes far too long; one that never ended would hang in
    // MakeModule above.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto streams = module.CustomMinidumpStreams();
    ASSERT_EQ(streams.size(), c.streams);
    // Whatever survives must be a good 12-byte stream; in the cycle case both entries are kept
    // before the first is met again.
    for (const UserMinidumpStream* stream : streams) {
      EXPECT_EQ(stream->memory()->Address(), kStreamData);
      EXPECT_EQ(stream->memory()->Size(), 12u);
    }
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }

  // A list with no end and no repeats stops at the cap.
  FakeClient client(GetParam());
  // Builds 601 distinct entries, each linking to the next and the last ending the list. Since no
  // address repeats, only the count limit can stop this walk.
  std::vector<std::pair<uint64_t, int>> chain;
  for (int i = 0; i < 600; ++i) chain.emplace_back(12, i + 1);
  chain.emplace_back(12, -1);
  client.SetStreams(chain);
  test::LogCapture log;
  ModuleSnapshotWin module;
  ASSERT_TRUE(client.MakeModule(&module));
  EXPECT_EQ(module.CustomMinidumpStreams().size(), kMaxUserDataMinidumpStreams);
  EXPECT_TRUE(log.Contains("user data stream list longer than")) << log.Text();
}

}  // namespace
}  // namespace kestrel
