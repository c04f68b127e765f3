/*
 * Tests the report builder with made-up figures and the queries against the running system.
 * Because BuildStabilityReport takes its figures as arguments, clamping, units and absent fields
 * are checked with exact numbers. The live queries have no fixed answers, so those checks ask only
 * whether values are present or above zero.
 */
#include "components/stability_report/stability_report_source.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace stability_report {
namespace {

using Exception = kestrel::CrashedProcessView::Exception;

// Each case runs through the same checks; expected is empty where the size field must stay unset.
TEST(StabilityReportTest, FailedAllocationSizeOnlyFromOutOfMemoryWithParameter) {
  struct Case {
    const char* name;
    std::optional<Exception> exception;
    std::optional<uint32_t> expected;
  };
  // The last two cases sit on either side of the clamp: 0xFFFFFFFF passes unchanged, while 6 GiB
  // is 0x1'8000'0000 and saturates.
  const Case cases[] = {
      {"no exception", std::nullopt, std::nullopt},
      {"access violation", Exception{0xC0000005, {1, 0x10}}, std::nullopt},
      {"out of memory without parameter", Exception{kOutOfMemoryExceptionCode, {}}, std::nullopt},
      {"small request", Exception{kOutOfMemoryExceptionCode, {0x12345}}, 0x12345},
      {"largest that fits", Exception{kOutOfMemoryExceptionCode, {0xFFFFFFFF}}, 0xFFFFFFFF},
      {"6 GiB", Exception{kOutOfMemoryExceptionCode, {6ull << 30}}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The figures are empty, so a size in the memory state can only come from the exception.
    const StabilityReport report = BuildStabilityReport(77, c.exception, {});
    ASSERT_EQ(report.process_states_size(), 1);
    const ProcessState& process = report.process_states(0);
    EXPECT_EQ(process.process_id(), 77);
    // The memory state is always there, even with nothing in it.
    ASSERT_TRUE(process.has_memory_state());
    ASSERT_TRUE(process.memory_state().has_windows_memory());
    const auto& memory = process.memory_state().windows_memory();
    EXPECT_EQ(memory.has_failed_allocation_size(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(memory.failed_allocation_size(), *c.expected);
    }
    // Figures that were not queried must leave their fields unset rather than report zero.
    EXPECT_FALSE(memory.has_private_usage_pages());
    EXPECT_FALSE(process.has_file_system_state());
    EXPECT_FALSE(report.has_system_memory_state());
  }
}

TEST(StabilityReportTest, FiguresInReportedUnits) {
  StabilityFigures figures;
  // The limit needs 33 bits but the remainder, 0xFFFFFFF0, fits in 32. Narrowing before the
  // subtraction would compare 0x10 with 0x20 and give 0.
  figures.system = SystemFigures{0x1'0000'0010, 0x20, 9000};
  // Bytes are shifted right by 12: 0x5000 gives 5, 0x7FFF rounds down to 7, and 0x100'0000'0000
  // gives 0x1000'0000.
  figures.process_memory = ProcessMemoryFigures{0x5000, 0x7FFF, 0x100'0000'0000};
  figures.process_handle_count = 42;
  const StabilityReport report = BuildStabilityReport(5, std::nullopt, figures);

  const auto& system = report.system_memory_state().windows_memory();
  EXPECT_EQ(system.commit_limit_pages(), 0x10u);  // truncated to 32 bits
  EXPECT_EQ(system.commit_remaining_pages(), static_cast<uint32_t>(0x1'0000'0010 - 0x20));
  EXPECT_EQ(system.handle_count(), 9000u);
  const auto& memory = report.process_states(0).memory_state().windows_memory();
  EXPECT_EQ(memory.private_usage_pages(), 5u);
  EXPECT_EQ(memory.peak_working_set_pages(), 7u);
  EXPECT_EQ(memory.peak_pagefile_usage_pages(), 0x1000'0000u);
  EXPECT_EQ(report.process_states(0).file_system_state().windows_file_system_state().handle_count(),
            42u);

  // A commit total above the limit leaves nothing remaining rather than wrapping.
  figures.system = SystemFigures{100, 150, 1};
  EXPECT_EQ(BuildStabilityReport(5, std::nullopt, figures)
                .system_memory_state()
                .windows_memory()
                .commit_remaining_pages(),
            0u);
}

TEST(StabilityReportTest, QueriesALiveProcessAndFailsQuietlyForAGoneOne) {
  const StabilityFigures live = QueryStabilityFigures(GetCurrentProcessId());
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(live.system);
  EXPECT_GT(live.system->commit_limit, 0u);
  ASSERT_TRUE(live.process_memory);
  EXPECT_GT(live.process_memory->peak_working_set, 0u);
  EXPECT_TRUE(live.process_handle_count);

  // Process ids are multiples of 4; this one names no process.
  const StabilityFigures gone = QueryStabilityFigures(0xFFFFFFF1);
  // The system query does not depend on the process id.
  EXPECT_TRUE(gone.system);
  EXPECT_FALSE(gone.process_memory);
  EXPECT_FALSE(gone.process_handle_count);
}

TEST(StabilityReportTest, SourceAlwaysYieldsAParsableStream) {
  const StabilityReportSource source;
  const kestrel::ExtraStream without_process = source.ProduceStreamData(nullptr);
  EXPECT_EQ(without_process.stream_type, kStabilityReportStreamType);
  StabilityReport report;
  ASSERT_TRUE(report.ParseFromString(without_process.data));
  // An absent process gives no entry at all, not one with id 0.
  EXPECT_EQ(report.process_states_size(), 0);
}

}  // namespace
}  // namespace stability_report
