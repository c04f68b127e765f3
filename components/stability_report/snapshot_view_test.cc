/*
 * Checks the snapshot view, and the stream built from a snapshot, against a fake process snapshot.
 * The first test changes the snapshot under one live view and reads it again. The second pulls the
 * finished stream through a delegate that records what it is handed, then parses those bytes back
 * into a report.
 */
#include "components/stability_report/snapshot_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/stability_report/buffer_stream_data_source.h"
#include "components/stability_report/snapshot_streams.h"
#include "components/stability_report/stability_report.pb.h"
#include "kestrel/minidump/test/test_process_snapshot.h"

namespace kestrel {
namespace {

TEST(SnapshotViewTest, CarriesWhatTheStreamsRead) {
  test::TestProcessSnapshot snapshot;
  snapshot.process_id = 4321;
  snapshot.AddModule("a.exe");
  snapshot.AddModule("b.dll")->annotation_objects = {{"lantern-asan-malloc", 1, {'0', 'x', '1'}}};

  // Made before the exception is set: the view holds a reference, so this same object must see
  // what is added further down.
  SnapshotView view(snapshot);
  EXPECT_EQ(view.ProcessId(), 4321u);
  EXPECT_FALSE(view.GetException());
  EXPECT_FALSE(view.CanReadMemory());
  uint8_t byte;
  EXPECT_FALSE(view.ReadMemory(0x1000, 1, &byte));
  const auto modules = view.ModuleAnnotations();
  ASSERT_EQ(modules.size(), 2u);
  // a.exe has no annotations but keeps its slot, so those of b.dll stay at index 1.
  EXPECT_TRUE(modules[0].empty());
  ASSERT_EQ(modules[1].size(), 1u);
  EXPECT_EQ(modules[1][0].name, "lantern-asan-malloc");
  EXPECT_EQ(modules[1][0].type, 1);
  EXPECT_THAT(modules[1][0].value, ::testing::ElementsAre('0', 'x', '1'));

  snapshot.exception = std::make_unique<test::TestExceptionSnapshot>();
  snapshot.exception->code = 0xC0000005;
  snapshot.exception->codes = {0, UINT64_MAX};
  snapshot.exception->context_x86_64.rax = 1;
  snapshot.exception->context_x86_64.r8 = 9;
  snapshot.exception->context_x86_64.rip = 17;
  std::optional<CrashedProcessView::Exception> exception = view.GetException();
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->code, 0xC0000005u);
  EXPECT_THAT(exception->parameters, ::testing::ElementsAre(0, UINT64_MAX));
  EXPECT_EQ(exception->context, CrashedProcessView::ContextKind::kX86_64);
  // Three distinct values pin the register order: rax at 0, r8 at 8, rip at 16.
  EXPECT_EQ(exception->registers[0], 1u);
  EXPECT_EQ(exception->registers[8], 9u);
  EXPECT_EQ(exception->registers[16], 17u);

  CPUContextX86 x86 = {};
  snapshot.exception->context.architecture = kCPUArchitectureX86;
  // The context stores only a pointer, so x86 must stay alive through the call below.
  snapshot.exception->context.x86 = &x86;
  EXPECT_EQ(view.GetException()->context, CrashedProcessView::ContextKind::k32Bit);
}

class CollectingDelegate : public MinidumpUserExtensionStreamDataSource::Delegate {
 public:
  // Records before answering, so a refused read is counted too.
  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    ++calls;
    bytes.append(static_cast<const char*>(data), size);
    return accept;
  }
  int calls = 0;
  bool accept = true;
  std::string bytes;
};

TEST(SnapshotViewTest, StabilityStreamForASnapshotInOnePiece) {
  test::TestProcessSnapshot snapshot;
  snapshot.process_id = 99;
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> source =
      stability_report::ProduceStabilityReportStream(&snapshot);
  ASSERT_TRUE(source);
  // The literal, not the constant, makes a changed stream type fail here.
  EXPECT_EQ(source->stream_type(), 0x4B6B0002u);
  CollectingDelegate delegate;
  EXPECT_TRUE(source->ReadStreamData(&delegate));
  EXPECT_EQ(delegate.calls, 1);
  EXPECT_EQ(delegate.bytes.size(), source->StreamDataSize());
  stability_report::StabilityReport report;
  ASSERT_TRUE(report.ParseFromString(delegate.bytes));
  EXPECT_EQ(report.process_states(0).process_id(), 99);

  // The same source is read a second time, and the delegate's false must come back from
  // ReadStreamData.
  CollectingDelegate refusing;
  refusing.accept = false;
  EXPECT_FALSE(source->ReadStreamData(&refusing));
}

}  // namespace
}  // namespace kestrel
