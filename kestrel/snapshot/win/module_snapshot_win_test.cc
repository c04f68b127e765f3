/*
 * Checks a module snapshot end to end against a live child process. The child publishes a
 * crash-info record, ProcessReaderWin opens the child, and ModuleSnapshotWin is initialized from
 * the first module in the reader's list. The expectations then compare the options, annotations,
 * memory ranges and streams with the fixed values the child is known to hold.
 */
#include "kestrel/snapshot/win/module_snapshot_win.h"

#include <string>

#include "gtest/gtest.h"
#include "kestrel/snapshot/win/process_reader_win.h"
#include "kestrel/snapshot/win/test/snapshot_test_child.h"

namespace kestrel {
namespace {

class StringDelegate : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    // Copies by explicit size, so zero bytes inside or at the end of the data survive for the
    // comparison.
    text.assign(static_cast<const char*>(data), size);
    return true;
  }
  std::string text;
};

std::string ReadAll(const MemorySnapshot& memory) {
  StringDelegate delegate;
  // An EXPECT, because gtest's fatal ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(memory.Read(&delegate));
  return delegate.text;
}

TEST(ModuleSnapshotWinTest, ReadsTheCrashInfoAChildPublished) {
  test::SnapshotTestChild child;
  ASSERT_TRUE(child.ok());
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(child.process(), ProcessSuspensionState::kRunning));
  const ProcessInfo& info = reader.GetProcessInfo();
  // Declared after the reader on purpose: the module borrows the reader's memory, and destruction
  // in reverse order ends the module first.
  ModuleSnapshotWin module;
  ASSERT_TRUE(module.Initialize(
      reader.Memory(), true, reader.Modules()[0],
      [&](const CheckedAddressRange& range) { return info.LoggingRangeIsFullyReadable(range); }));

  KestrelInfoClientOptions options;
  module.GetKestrelOptions(&options);
  EXPECT_EQ(options.gather_indirectly_referenced_memory, TriState::kEnabled);
  EXPECT_EQ(options.indirectly_referenced_memory_cap, 4096u);
  EXPECT_EQ(options.kestrel_handler_behavior, TriState::kUnset);

  const std::map<std::string, std::string> expected = {{"alpha", "one"}, {"beta", "two"}};
  EXPECT_EQ(module.AnnotationsSimpleMap(), expected);

  const std::vector<AnnotationSnapshot> annotations = module.AnnotationObjects();
  ASSERT_EQ(annotations.size(), 2u);
  EXPECT_EQ(annotations[0].name, "first");
  EXPECT_EQ(annotations[0].type, 1);
  // The value includes its terminator: 11 characters plus one zero byte make 12.
  EXPECT_EQ(std::string(annotations[0].value.begin(), annotations[0].value.end()),
            std::string("first value", 12));
  EXPECT_EQ(annotations[1].name, "second");
  EXPECT_EQ(annotations[1].type, 0x8001);
  // The bytes of 0xfeedf00d in little-endian order.
  EXPECT_EQ(annotations[1].value, std::vector<uint8_t>({0x0d, 0xf0, 0xed, 0xfe}));

  const std::set<AddressRange> ranges = module.ExtraMemoryRanges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.begin()->size, 100u);
  std::string extra(100, '\0');
  ASSERT_TRUE(reader.Memory()->Read(ranges.begin()->base, extra.size(), extra.data()));
  // c_str() cuts the 100-byte buffer at its first zero byte, so only the text is compared and not
  // what follows it.
  EXPECT_EQ(extra.c_str(), std::string("extra memory the client asked for"));

  const auto streams = module.CustomMinidumpStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->stream_type(), 0x4b6b1234u);
  // 20 characters and the terminating zero, hence 21.
  EXPECT_EQ(ReadAll(*streams[0]->memory()), std::string("user stream contents", 21));

  // The executable is linked without a version resource or debug record.
  uint16_t v[4];
  module.FileVersion(&v[0], &v[1], &v[2], &v[3]);
  // The OR is zero only if all four parts are zero, so one check covers them.
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
  EXPECT_EQ(module.GetModuleType(), kModuleTypeUnknown);
  EXPECT_EQ(module.DebugFileName(), module.Name());
  EXPECT_EQ(module.Timestamp(), reader.Modules()[0].timestamp);
}

}  // namespace
}  // namespace kestrel
