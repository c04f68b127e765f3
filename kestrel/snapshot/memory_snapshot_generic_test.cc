/*
 * Checks MemorySnapshotGeneric against fake process memory, without a live process. The first test
 * initializes snapshots over a large, an empty and an unreadable range and lets a recording
 * delegate show what Read passed on. The second runs a table of range pairs through
 * MergeWithOtherSnapshot and compares either the merged range or the logged error. The log capture
 * is created just before the merge, so the messages it holds come from that call.
 */
#include "kestrel/snapshot/memory_snapshot_generic.h"

#include <string>

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/test/log_capture.h"

namespace kestrel {
namespace {

// Keeps a copy of what Read delivers, so the checks can run after the call has returned.
class RecordingDelegate : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    ++calls;
    got_data = data != nullptr;
    bytes.assign(static_cast<const char*>(data), size);
    return true;
  }
  int calls = 0;
  // Tells a null pointer from an empty buffer, which bytes alone can't do, since both leave it
  // empty.
  bool got_data = false;
  std::string bytes;
};

TEST(MemorySnapshotGenericTest, ReadHandsTheWholeRangeOverInOneCall) {
  test::FakeProcessMemory memory;
  memory.WriteString(0x10000, std::string(5000, 'a') + "tail");
  memory.set_max_chunk(1000);  // the delegate still sees one call

  MemorySnapshotGeneric snapshot;
  snapshot.Initialize(&memory, 0x10000, 5004);
  RecordingDelegate delegate;
  ASSERT_TRUE(snapshot.Read(&delegate));
  EXPECT_EQ(delegate.calls, 1);
  EXPECT_EQ(delegate.bytes, std::string(5000, 'a') + "tail");

  MemorySnapshotGeneric empty;
  empty.Initialize(&memory, 0x500000, 0);  // unmapped, but nothing to read
  RecordingDelegate empty_delegate;
  ASSERT_TRUE(empty.Read(&empty_delegate));
  EXPECT_EQ(empty_delegate.calls, 1);
  EXPECT_FALSE(empty_delegate.got_data);

  MemorySnapshotGeneric unreadable;
  // With 4096-byte pages, 5004 bytes occupy two pages, 8192 bytes, and 8000 + 200 = 8200 passes
  // their end.
  unreadable.Initialize(&memory, 0x10000 + 8000, 200);  // runs off the mapped pages
  RecordingDelegate unread_delegate;
  EXPECT_FALSE(unreadable.Read(&unread_delegate));
  EXPECT_EQ(unread_delegate.calls, 0);
}

TEST(MemorySnapshotGenericTest, MergesOnlyOverlappingOrAbuttingRanges) {
  test::FakeProcessMemory memory;
  // The address and size fields count only when merges is true, and log only when it is false. For
  // example, 0x1000+0x100 and 0x1080+0x100 end at 0x1180, so the union's size is 0x180.
  struct Case {
    uint64_t a_address, a_size, b_address, b_size;
    bool merges;
    uint64_t address, size;
    const char* log;
  } cases[] = {
      {0x1000, 0x100, 0x1100, 0x10, true, 0x1000, 0x110, nullptr},
      {0x1100, 0x10, 0x1000, 0x100, true, 0x1000, 0x110, nullptr},
      {0x1000, 0x100, 0x1080, 0x100, true, 0x1000, 0x180, nullptr},
      {0x1000, 0x100, 0x1010, 0x10, true, 0x1000, 0x100, nullptr},
      {0x1000, 0x100, 0x1200, 0x10, false, 0, 0,
       "ranges not overlapping or abutting: (0x1000, size 256) and (0x1200, size 16)"},
      {0x1000, 0, 0x1000, 0x10, false, 0, 0, "invalid empty range at 0x1000"},
      {0x1000, 0x10, 0x2000, 0, false, 0, 0, "invalid empty range at 0x2000"},
      {0xfffffffffffffff0, 0x20, 0x1000, 0x10, false, 0, 0,
       "invalid range at 0xfffffffffffffff0, size 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a_address << "+" << c.a_size << " "
                                    << c.b_address << "+" << c.b_size);
    MemorySnapshotGeneric a, b;
    a.Initialize(&memory, c.a_address, c.a_size);
    b.Initialize(&memory, c.b_address, c.b_size);
    test::LogCapture log;
    std::unique_ptr<const MemorySnapshot> merged = a.MergeWithOtherSnapshot(&b);
    if (c.merges) {
      ASSERT_TRUE(merged);
      EXPECT_EQ(merged->Address(), c.address);
      EXPECT_EQ(merged->Size(), c.size);
      // The merged snapshot has to read from the same memory as its sources.
      EXPECT_EQ(static_cast<const MemorySnapshotGeneric*>(merged.get())->process_memory(), &memory);
    } else {
      EXPECT_FALSE(merged);
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
      EXPECT_TRUE(log.Contains(":ERROR:")) << log.Text();
    }
  }

  test::FakeProcessMemory other_memory;
  MemorySnapshotGeneric a, b;
  // These ranges abut at 0x1100, so the differing memory objects are what must stop the merge.
  a.Initialize(&memory, 0x1000, 0x100);
  b.Initialize(&other_memory, 0x1100, 0x100);
  test::LogCapture log;
  EXPECT_FALSE(a.MergeWithOtherSnapshot(&b));
  EXPECT_TRUE(log.Contains("different process_memory_ for snapshots")) << log.Text();
}

}  // namespace
}  // namespace kestrel
