// Sends pending crash reports to the collection server and records each
// outcome in the report database. A pass runs when a new report is announced
// and, when watching, at start and every 15 minutes.
#ifndef KESTREL_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
#define KESTREL_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "kestrel/handler/minidump_annotations.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/stoppable.h"
#include "kestrel/util/thread/worker_thread.h"
#include "kestrel/util/upload_retry.h"

namespace kestrel {

// When the upload thread sweeps and how long a request may take, in seconds.
struct UploadThreadTiming {
  // Between sweeps when watching.
  double work_interval = 15 * 60;
  // For each request.
  double upload_timeout = 60;
  // When a report whose upload failed for a passing reason is tried again.
  UploadRetrySchedule retry;
};

class CrashReportUploadThread final : public Stoppable, private WorkerThread::Delegate {
 public:
  struct Options {
    // Adds product, version and client id to the URL's query.
    bool identify_client_via_url = true;
    // At most one attempt an hour, by the settings' last attempt time.
    bool rate_limit = true;
    bool upload_gzip = true;
    // Sweeps the database at start and every interval, not only on announcements.
    bool watch_pending_reports = false;
  };

  enum class UploadResult { kSuccess = 0, kPermanentFailure = 1, kRetry = 2 };

  // A server's answer longer than this is not kept as the report's id.
  static constexpr size_t kMaxUploadIdLength = 4096;

  // DATABASE is borrowed. READ_ANNOTATIONS turns a report's minidump into its
  // form fields; without one, reports are sent with no annotation fields.
  // CALLBACK, if any, runs on the worker thread at the end of each pass.
  CrashReportUploadThread(CrashReportDatabase* database, const std::string& url,
                          const Options& options, std::function<void()> callback,
                          MinidumpAnnotationReader read_annotations,
                          UploadThreadTiming timing = {});
  CrashReportUploadThread(const CrashReportUploadThread&) = delete;
  CrashReportUploadThread& operator=(const CrashReportUploadThread&) = delete;
  ~CrashReportUploadThread() override;

  void Start() override;
  // Returns after the report being handled, if any, has been recorded.
  void Stop() override;
  // Announces a newly finished report; safe from any thread.
  void ReportPending(const base::UUID& report_uuid);

  // URL with "product", "version" and "guid" from PARAMETERS ("prod", "ver",
  // "guid") appended to its query.
  static std::string BuildUploadURL(const std::string& url,
                                    const std::map<std::string, std::string>& parameters);
  // The server's answer as the report's id: a final line end dropped, and
  // nothing when it is too long or holds control characters.
  static std::optional<std::string> UploadIdFromResponse(std::string_view response_body);

 private:
  void DoWork(const WorkerThread* thread) override;
  void ProcessPendingReports();
  void ProcessPendingReport(const Report& report);
  // On failure, *FAILURE_REASON says why the report would be skipped.
  UploadResult UploadReport(const kestrel::UploadReport* report, std::string* response_body,
                            Metrics::CrashSkippedReason* failure_reason);

  const Options options_;
  const UploadThreadTiming timing_;
  const std::string url_;
  WorkerThread thread_;
  std::mutex known_pending_lock_;
  std::vector<base::UUID> known_pending_report_uuids_;
  CrashReportDatabase* const database_;
  const std::function<void()> callback_;
  const MinidumpAnnotationReader read_annotations_;
};

}  // namespace kestrel

#endif  // KESTREL_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
