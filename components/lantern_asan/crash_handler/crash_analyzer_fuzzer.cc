#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/lantern_asan/crash_handler/crash_analyzer.h"
#include "components/lantern_asan/crash_handler/test/fake_process_bytes.h"

// A crashed process whose detector state, metadata and slot tables are any
// bytes (see fake_process_bytes.h). Whatever they hold, the analysis ends,
// records a result in range, and describes what it filled in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lantern_asan::test::FakeCrashedProcess process;
  lantern_asan::test::FakeProcessBytes::Read(
      std::string_view(reinterpret_cast<const char*>(data), size), &process);
  lantern_asan::Crash crash;
  lantern_asan::AnalyzeCrash(
      process,
      [](lantern_asan::Allocator, lantern_asan::AnalysisResult result) {
        const int value = static_cast<int>(result);
        if (value <= 0 || value >= lantern_asan::kAnalysisResultBoundary) std::abort();
      },
      &crash);
  (void)lantern_asan::DescribeCrash(crash);
  (void)crash.SerializeAsString();
  return 0;
}
