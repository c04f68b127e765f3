/*
 * Forwards each sample to the process-wide sink held in one atomic pointer, or drops it when that
 * is null. Each recorder loads the pointer once, so the null check and the call use the same sink
 * even if SetSink runs in between.
 */
#include "kestrel/util/misc/metrics.h"

#include <atomic>
#include <limits>

namespace kestrel {
namespace {

std::atomic<HistogramSink*> g_sink{nullptr};

}  // namespace

// The release store pairs with the recorders' acquire loads: a thread that sees the pointer also
// sees the sink as it was set up before.
void Metrics::SetSink(HistogramSink* sink) { g_sink.store(sink, std::memory_order_release); }

void Metrics::CrashReportPending(PendingReportReason reason) {
  if (HistogramSink* sink = g_sink.load(std::memory_order_acquire)) {
    // The boundary is one past the largest value, here 1 + 1 = 2.
    sink->RecordEnumeration("Kestrel.CrashReportPending", static_cast<int>(reason),
                            static_cast<int>(PendingReportReason::kMaxValue) + 1);
  }
}

void Metrics::CrashReportSize(int64_t size) {
  if (HistogramSink* sink = g_sink.load(std::memory_order_acquire)) {
    // Saturates instead of wrapping: -1 becomes 0 and 3221225472 becomes 2147483647.
    const int sample = size < 0 ? 0
                       : size > std::numeric_limits<int32_t>::max()
                           ? std::numeric_limits<int32_t>::max()
                           : static_cast<int>(size);
    sink->RecordCount("Kestrel.CrashReportSize", sample, 0, 20 * 1024 * 1024, 50);
  }
}

void Metrics::CrashUploadAttempted(bool successful) {
  if (HistogramSink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->RecordBoolean("Kestrel.CrashUpload.AttemptSuccessful", successful);
  }
}

void Metrics::CrashUploadSkipped(CrashSkippedReason reason) {
  if (HistogramSink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->RecordEnumeration("Kestrel.CrashUpload.Skipped", static_cast<int>(reason),
                            static_cast<int>(CrashSkippedReason::kMaxValue) + 1);
  }
}

}  // namespace kestrel
