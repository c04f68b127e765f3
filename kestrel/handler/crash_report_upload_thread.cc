/*
 * Uploads crash reports from the database on a worker thread. Other threads queue UUIDs under a
 * lock and wake the worker, which takes the whole queue and, when watching, also scans the
 * database for pending reports. Each report first passes the consent check and then either its
 * retry schedule or the rate limit, before it is claimed and sent as a multipart request. The
 * outcome decides whether the report is completed, left pending for another attempt or skipped
 * with a reason. Stopping is noticed between reports, so a pass can end early.
 */
#include "kestrel/handler/crash_report_upload_thread.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "kestrel/util/file/file_io.h"
#include "kestrel/util/net/http_headers.h"
#include "kestrel/util/net/http_multipart_builder.h"
#include "kestrel/util/net/http_transport.h"
#include "kestrel/util/net/url.h"
#include "kestrel/util/settings.h"

namespace kestrel {
namespace {

using Reason = Metrics::CrashSkippedReason;

constexpr char kMinidumpKey[] = "upload_file_minidump";
constexpr char kOctetStreamType[] = "application/octet-stream";
constexpr time_t kThrottleSeconds = 60 * 60;
// A last attempt up to this far in the future blocks uploads; further than
// that it is taken as a broken clock and ignored.
constexpr time_t kMaxFutureAttemptSeconds = 24 * 60 * 60 - 1;

// Whether an answer with STATUS refuses the report for good, rather than
// failing for a reason that may pass (0: no answer at all).
bool IsRefusal(unsigned long status) {
  // Asked only after a failed request. 503 may pass and gives false, while 404 gives true and ends
  // the attempts.
  if (status == 0 || status >= 500) return false;
  // Time-out and rate limit answers say "later".
  return status != 408 && status != 429;
}

}  // namespace

// Without watching, the worker has no interval of its own and works only when woken by
// ReportPending(). It is handed `this` before the later members are set, so it must not begin work
// until Start().
CrashReportUploadThread::CrashReportUploadThread(CrashReportDatabase* database,
                                                 const std::string& url, const Options& options,
                                                 std::function<void()> callback,
                                                 MinidumpAnnotationReader read_annotations,
                                                 UploadThreadTiming timing)
    : options_(options),
      timing_(timing),
      url_(url),
      thread_(options.watch_pending_reports ? timing.work_interval : WorkerThread::kIndefiniteWait,
              this),
      database_(database),
      callback_(std::move(callback)),
      read_annotations_(std::move(read_annotations)) {}

// Stops the worker before the members it uses are destroyed. Stop() may have been called already,
// or Start() not at all, so thread_.Stop() has to accept both.
CrashReportUploadThread::~CrashReportUploadThread() { Stop(); }

void CrashReportUploadThread::Start() {
  // When watching, the first pass runs at once and picks up reports left pending earlier.
  thread_.Start(options_.watch_pending_reports ? 0 : WorkerThread::kIndefiniteWait);
}

void CrashReportUploadThread::Stop() { thread_.Stop(); }

void CrashReportUploadThread::ReportPending(const base::UUID& report_uuid) {
  {
    // The lock covers only the queue and is released before the wake-up. The UUID goes in first,
    // so the pass that this call triggers can find it.
    std::lock_guard<std::mutex> lock(known_pending_lock_);
    known_pending_report_uuids_.push_back(report_uuid);
  }
  // With no running worker the UUID simply stays queued for the next pass.
  if (thread_.is_running()) thread_.DoWorkNow();
}

void CrashReportUploadThread::DoWork(const WorkerThread* /*thread*/) { ProcessPendingReports(); }

void CrashReportUploadThread::ProcessPendingReports() {
  std::vector<base::UUID> known_report_uuids;
  {
    std::lock_guard<std::mutex> lock(known_pending_lock_);
    // Swapping empties the shared queue in one short step, so ReportPending() does not wait for
    // uploads. UUIDs that arrive during the pass are kept for the next one.
    known_report_uuids.swap(known_pending_report_uuids_);
  }

  // The queue is used up here. A report that stays pending returns through the scan below, or when
  // it is queued again.
  for (const base::UUID& report_uuid : known_report_uuids) {
    Report report;
    // A report that can't be looked up, for instance because it has been deleted, does not hold up
    // the others.
    if (database_->LookUpCrashReport(report_uuid, &report) != CrashReportDatabase::kNoError) {
      continue;
    }
    ProcessPendingReport(report);
    // An upload can take long, so a stop is checked for after each report. Leaving here also skips
    // the callback, which marks a completed pass.
    if (!thread_.is_running()) return;
  }

  if (options_.watch_pending_reports) {
    std::vector<Report> reports;
    if (database_->GetPendingReports(&reports) == CrashReportDatabase::kNoError) {
      for (const Report& report : reports) {
        // Handled above and still pending: left for a later pass.
        if (std::find(known_report_uuids.begin(), known_report_uuids.end(), report.uuid) !=
            known_report_uuids.end()) {
          continue;
        }
        ProcessPendingReport(report);
        if (!thread_.is_running()) return;
      }
    }
  }

  if (callback_) callback_();
}

// Returning without SkipReportUpload() leaves the report for a later pass; calling it gives up on
// this upload and records why. New exits must choose between the two.
void CrashReportUploadThread::ProcessPendingReport(const Report& report) {
  const time_t now = time(nullptr);
  if (!report.upload_explicitly_requested) {
    Settings* const settings = database_->GetSettings();
    bool uploads_enabled;
    // A setting that can't be read counts as "disabled". The test order matters, as
    // uploads_enabled has no value when the call fails.
    if (!settings->GetUploadsEnabled(&uploads_enabled) || !uploads_enabled) {
      database_->SkipReportUpload(report.uuid, Reason::kUploadsDisabled);
      return;
    }
  }

  if (report.upload_attempts > 0) {
    // Tried before and left pending: its own schedule says when, not the
    // rate limit (the attempts are capped). The user's request goes at once.
    const std::optional<time_t> next = NextUploadAttemptTime(report, timing_.retry);
    // With the last attempt at 1000 and the next due at 4600, a pass at 2000 waits and one at 5000
    // goes on. One at 900 goes on as well, because the clock was set back. No next time means that
    // the schedule is used up.
    if (!report.upload_explicitly_requested) {
      if (!next) {
        database_->SkipReportUpload(report.uuid, Reason::kUploadFailed);
        return;
      }
      // A clock that went back does not hold the report for longer.
      if (now < *next && now >= report.last_upload_attempt_time) return;
    }
  } else if (!report.upload_explicitly_requested) {
    time_t last_upload_attempt_time;
    // With the limit off, or no last attempt readable, the report goes straight on. The time is
    // read only after a successful call.
    if (options_.rate_limit &&
        database_->GetSettings()->GetLastUploadAttemptTime(&last_upload_attempt_time)) {
      if (now < last_upload_attempt_time) {
        // A last attempt 86399 seconds ahead still blocks the upload; at 86400 it is ignored.
        if (last_upload_attempt_time - now <= kMaxFutureAttemptSeconds) {
          database_->SkipReportUpload(report.uuid, Reason::kUnexpectedTime);
          return;
        }
      } else if (now - last_upload_attempt_time < kThrottleSeconds) {
        // 3599 seconds after the last attempt is too soon, 3600 is not. The new report is skipped
        // here, not merely delayed.
        database_->SkipReportUpload(report.uuid, Reason::kUploadThrottled);
        return;
      }
    }
  }

  std::unique_ptr<const kestrel::UploadReport> upload_report;
  const CrashReportDatabase::OperationStatus status =
      database_->GetReportForUploading(report.uuid, &upload_report, true);
  // Success means that this thread now holds the report through upload_report. The other cases end
  // without sending anything.
  switch (status) {
    case CrashReportDatabase::kNoError:
      break;
    case CrashReportDatabase::kReportNotFound:
    case CrashReportDatabase::kBusyError:
      // Another uploader has it or has finished it.
      return;
    case CrashReportDatabase::kDatabaseDamaged:
    case CrashReportDatabase::kDatabaseLocked:
      // Nothing can be recorded now; the report stays for a later pass.
      return;
    case CrashReportDatabase::kFileSystemError:
    case CrashReportDatabase::kDatabaseError:
      database_->SkipReportUpload(report.uuid, Reason::kDatabaseError);
      return;
    case CrashReportDatabase::kCannotRequestUpload:
      NOTREACHED();
      return;
  }

  std::string response_body;
  Reason failure_reason = Reason::kUploadFailed;
  const UploadResult result = UploadReport(upload_report.get(), &response_body, &failure_reason);
  switch (result) {
    case UploadResult::kSuccess: {
      std::optional<std::string> id = UploadIdFromResponse(response_body);
      if (!id) {
        // The server took the report; only its answer is unusable.
        LOG(WARNING) << "unusable upload id of " << response_body.size() << " bytes for report "
                     << report.uuid.ToString();
        // An empty ID lets the report be recorded as complete, so that it is not sent a second
        // time.
        id.emplace();
      }
      if (database_->RecordUploadComplete(std::move(upload_report), *id) !=
          CrashReportDatabase::kNoError) {
        LOG(ERROR) << "failed to record the upload of report " << report.uuid.ToString();
      }
      return;
    }
    case UploadResult::kPermanentFailure:
    case UploadResult::kRetry:
      // Records the failed attempt; the report stays in the database.
      upload_report.reset();
      // report was read before this attempt, hence the + 1. With max_attempts at 3, a first
      // failure gives 1 < 3 and stays pending, while a third gives 3 and falls through to the
      // skip, as a permanent failure does at once.
      if (result == UploadResult::kRetry &&
          report.upload_attempts + 1 < timing_.retry.max_attempts) {
        LOG(WARNING) << "upload of report " << report.uuid.ToString() << " failed (attempt "
                     << report.upload_attempts + 1 << " of " << timing_.retry.max_attempts
                     << "); it stays pending and is tried again later";
        return;
      }
      database_->SkipReportUpload(report.uuid, failure_reason);
      return;
  }
}

// failure_reason names the stage reached: it starts as a preparation failure and changes just
// before sending, so an early return needs no assignment of its own.
CrashReportUploadThread::UploadResult CrashReportUploadThread::UploadReport(
    const kestrel::UploadReport* report, std::string* response_body, Reason* failure_reason) {
  *failure_reason = Reason::kPrepareForUploadFailed;
  FileReaderInterface* const reader = report->Reader();
  // Reading the annotations moves this same reader, so its position is kept and restored before
  // the dump is attached. Otherwise the upload could begin in the middle of the file.
  const FileOffset start_offset = reader->SeekGet();
  if (start_offset < 0) return UploadResult::kPermanentFailure;

  std::map<std::string, std::string> parameters;
  if (read_annotations_) {
    MinidumpAnnotations annotations;
    // Unreadable annotations don't stop the upload; the dump goes without form parameters.
    if (read_annotations_(reader, &annotations)) {
      parameters = UploadParametersFromMinidump(annotations);
    }
  }
  if (!reader->SeekSet(start_offset)) return UploadResult::kPermanentFailure;

  HTTPMultipartBuilder http_multipart_builder;
  http_multipart_builder.SetGzipEnabled(options_.upload_gzip);
  for (const auto& [key, value] : parameters) {
    // This name belongs to the dump's own part, added below, and a form field must not take it.
    if (key == kMinidumpKey) {
      LOG(WARNING) << "reserved key " << key << ", discarding value " << value;
    } else {
      http_multipart_builder.SetFormData(key, value);
    }
  }
  for (const auto& [name, attachment_reader] : report->GetAttachments()) {
    http_multipart_builder.SetFileAttachment(name, name, attachment_reader, kOctetStreamType);
  }
  http_multipart_builder.SetFileAttachment(kMinidumpKey, report->uuid.ToString() + ".dmp", reader,
                                           kOctetStreamType);

  std::unique_ptr<HTTPTransport> http_transport = HTTPTransport::Create();
  if (!http_transport) return UploadResult::kPermanentFailure;
  HTTPHeaders content_headers;
  // Headers and body come from the same builder, and only after the last part was added, so that
  // they describe the same content.
  http_multipart_builder.PopulateContentHeaders(&content_headers);
  for (const auto& [name, value] : content_headers) http_transport->SetHeader(name, value);
  http_transport->SetBodyStream(http_multipart_builder.GetBodyStream());
  http_transport->SetTimeout(timing_.upload_timeout);
  http_transport->SetURL(options_.identify_client_via_url ? BuildUploadURL(url_, parameters)
                                                          : url_);

  *failure_reason = Reason::kUploadFailed;
  if (http_transport->ExecuteSynchronously(response_body)) return UploadResult::kSuccess;
  // Without an answer the status is 0, which leads to a retry.
  return IsRefusal(http_transport->status_code()) ? UploadResult::kPermanentFailure
                                                  : UploadResult::kRetry;
}

std::string CrashReportUploadThread::BuildUploadURL(
    const std::string& url, const std::map<std::string, std::string>& parameters) {
  // The array fixes the order in the URL, whatever the order of the map. Parameters that are
  // absent are left out.
  static constexpr std::pair<const char*, const char*> kURLKeys[] = {
      {"prod", "product"}, {"ver", "version"}, {"guid", "guid"}};
  std::string result = url;
  for (const auto& [parameter_key, url_key] : kURLKeys) {
    const auto it = parameters.find(parameter_key);
    if (it == parameters.end()) continue;
    // The search covers what has been appended so far: "/submit" with prod "a" and ver "1" becomes
    // "/submit?product=a&version=1". A URL that already has a query continues with '&'.
    result.push_back(result.find('?') == std::string::npos ? '?' : '&');
    // Encoding keeps a '&' or '=' inside a value from being read as part of the query's structure.
    result.append(url_key).append("=").append(URLEncode(it->second));
  }
  return result;
}

std::optional<std::string> CrashReportUploadThread::UploadIdFromResponse(
    std::string_view response_body) {
  // Removes a single line ending, '\n' before '\r', so "abc\r\n" gives "abc". In "abc\n\n" one
  // newline remains and the loop below rejects it.
  if (response_body.ends_with('\n')) response_body.remove_suffix(1);
  if (response_body.ends_with('\r')) response_body.remove_suffix(1);
  // Measured after the trim, so the line ending does not count towards the limit.
  if (response_body.size() > kMaxUploadIdLength) return std::nullopt;
  for (const char c : response_body) {
    // Where char is signed, bytes from 0x80 up would be negative and look like control characters.
    // The cast lets non-ASCII text through.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  // An empty answer is a usable, empty ID, not a nullopt.
  return std::string(response_body);
}

}  // namespace kestrel
