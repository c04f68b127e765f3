// The crash reporter's histograms. Samples go to a process-wide sink that the
// crash handler points at its histogram store; with no sink they are dropped.
#ifndef KESTREL_UTIL_MISC_METRICS_H_
#define KESTREL_UTIL_MISC_METRICS_H_

#include <cstdint>
#include <string_view>

namespace kestrel {

class HistogramSink {
 public:
  // SAMPLE is below BOUNDARY, the number of values.
  virtual void RecordEnumeration(std::string_view name, int sample, int boundary) = 0;
  virtual void RecordBoolean(std::string_view name, bool sample) = 0;
  virtual void RecordCount(std::string_view name, int sample, int minimum, int maximum,
                           int bucket_count) = 0;

 protected:
  ~HistogramSink() = default;
};

class Metrics {
 public:
  // Not owned; null drops every sample. Set before the threads that record start.
  static void SetSink(HistogramSink* sink);

  // "Kestrel.CrashReportPending".
  enum class PendingReportReason : int32_t {
    kNewlyCreated = 0,
    kUserInitiated = 1,
    kMaxValue = kUserInitiated,
  };
  static void CrashReportPending(PendingReportReason reason);

  // "Kestrel.CrashReportSize": the minidump's bytes, saturated to 32 bits.
  static void CrashReportSize(int64_t size);

  // "Kestrel.CrashUpload.AttemptSuccessful".
  static void CrashUploadAttempted(bool successful);

  // "Kestrel.CrashUpload.Skipped": why a report was not uploaded.
  enum class CrashSkippedReason : int32_t {
    kUploadsDisabled = 0,
    kUploadThrottled = 1,
    kUnexpectedTime = 2,
    kDatabaseError = 3,
    kUploadFailed = 4,
    kPrepareForUploadFailed = 5,
    // Not produced; the histogram has room for it.
    kUnused6 = 6,
    kMaxValue = kUnused6,
  };
  static void CrashUploadSkipped(CrashSkippedReason reason);

  Metrics() = delete;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_MISC_METRICS_H_
