// The crash report database: a directory that holds minidumps ("reports"),
// their attachments ("attachments"), their bookkeeping ("metadata") and the
// settings ("settings.dat"). Any number of threads and processes may use one
// database; every operation holds an exclusive lock on "metadata" from its
// start to its end, so operations are atomic with respect to each other.
//
// A report handed out for upload holds a lease: a lock on one byte far beyond
// the end of its minidump, taken through a handle of its own and given up
// under the metadata lock once the outcome is recorded. The system drops the
// lock when the uploader's process ends, so a report found in kUploading whose
// lease nobody holds was abandoned by a process that no longer exists; the
// next operation returns it to kPending (and writes that back), so that no
// report is stuck in kUploading forever.
#ifndef KESTREL_UTIL_CRASH_REPORT_DATABASE_H_
#define KESTREL_UTIL_CRASH_REPORT_DATABASE_H_

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "base/win/scoped_handle.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/misc/metrics.h"

namespace kestrel {

class CrashReportDatabase;
class Settings;

// One report as the database hands it out.
struct Report {
  base::UUID uuid;
  // Full path of the minidump file.
  std::filesystem::path file_path;
  // What the upload server returned; empty until uploaded.
  std::string id;
  // Seconds since 1970, when the report was finished.
  time_t creation_time = 0;
  // The last upload attempt succeeded.
  bool uploaded = false;
  // Seconds since 1970; 0 if never attempted.
  time_t last_upload_attempt_time = 0;
  int upload_attempts = 0;
  bool upload_explicitly_requested = false;
  // The minidump plus every file below the report's attachments directory.
  uint64_t total_size = 0;
};

// A report being written. Unless it is finished, destroying it deletes its
// minidump and its attachments.
class NewReport {
 public:
  NewReport(const NewReport&) = delete;
  NewReport& operator=(const NewReport&) = delete;
  ~NewReport();

  FileWriter* Writer() const { return writer_.get(); }
  const base::UUID& ReportID() const { return uuid_; }
  // NAME may hold only ASCII letters, digits, "-", "." and "_"; the writer
  // belongs to this report. Null on failure.
  FileWriter* AddAttachment(const std::string& name);

 private:
  friend class CrashReportDatabaseWin;

  // A file that is deleted on destruction unless the deletion is cancelled.
  class PendingRemoval {
   public:
    explicit PendingRemoval(std::filesystem::path path) : path_(std::move(path)) {}
    PendingRemoval(PendingRemoval&& other) noexcept = default;
    PendingRemoval& operator=(PendingRemoval&& other) noexcept = default;
    ~PendingRemoval();
    void Cancel() { path_.clear(); }

   private:
    std::filesystem::path path_;
  };

  NewReport(CrashReportDatabase* database, const base::UUID& uuid);
  bool Initialize(const std::filesystem::path& reports_dir);

  std::unique_ptr<FileWriter> writer_;
  std::vector<PendingRemoval> removals_;
  std::vector<std::unique_ptr<FileWriter>> attachment_writers_;
  base::UUID uuid_;
  CrashReportDatabase* database_;
};

// A report being uploaded. Destroying it before its outcome is recorded
// records a failed attempt.
class UploadReport : public Report {
 public:
  UploadReport(const UploadReport&) = delete;
  UploadReport& operator=(const UploadReport&) = delete;
  ~UploadReport();

  FileReader* Reader() const { return reader_.get(); }
  // Attachment name (UTF-8) to its reader.
  const std::map<std::string, FileReaderInterface*>& GetAttachments() const {
    return attachment_map_;
  }

 private:
  friend class CrashReportDatabase;
  friend class CrashReportDatabaseWin;

  explicit UploadReport(const Report& report);

  std::unique_ptr<FileReader> reader_;
  std::vector<std::unique_ptr<FileReader>> attachment_readers_;
  std::map<std::string, FileReaderInterface*> attachment_map_;
  // A lock far beyond the end of the minidump, held while the report is
  // handed out: it tells other processes that its uploader is alive.
  base::win::ScopedHandle upload_lease_;
  CrashReportDatabase* database_ = nullptr;
  bool report_metrics_ = false;
};

class CrashReportDatabase {
 public:
  enum OperationStatus {
    kNoError = 0,
    kReportNotFound = 1,
    kFileSystemError = 2,
    kDatabaseError = 3,
    kBusyError = 4,
    kCannotRequestUpload = 5,
  };

  // Opens the database at PATH, creating the directory if needed and the
  // "reports" and "attachments" directories in any case. Null on failure.
  static std::unique_ptr<CrashReportDatabase> Initialize(const std::filesystem::path& path);
  // As Initialize, but PATH itself must exist.
  static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(
      const std::filesystem::path& path);

  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;

  // The operations below keep this order.
  virtual ~CrashReportDatabase();
  // The settings in "settings.dat", initialised on the first call.
  virtual Settings* GetSettings() = 0;
  virtual OperationStatus PrepareNewCrashReport(std::unique_ptr<NewReport>* report) = 0;
  // Consumes REPORT: recorded as pending on success, its files deleted otherwise.
  virtual OperationStatus FinishedWritingCrashReport(std::unique_ptr<NewReport> report,
                                                     base::UUID* uuid) = 0;
  virtual OperationStatus LookUpCrashReport(const base::UUID& uuid, Report* report) = 0;
  virtual OperationStatus GetPendingReports(std::vector<Report>* reports) = 0;
  virtual OperationStatus GetCompletedReports(std::vector<Report>* reports) = 0;
  virtual OperationStatus GetReportForUploading(const base::UUID& uuid,
                                                std::unique_ptr<const UploadReport>* report,
                                                bool report_metrics) = 0;
  virtual OperationStatus SkipReportUpload(const base::UUID& uuid,
                                           Metrics::CrashSkippedReason reason) = 0;
  virtual OperationStatus DeleteReport(const base::UUID& uuid) = 0;
  virtual OperationStatus RequestUpload(const base::UUID& uuid) = 0;
  // Removes unrecorded minidumps older than LOCKFILE_TTL seconds, records whose
  // files have gone and attachments without a report; the number removed.
  virtual int CleanDatabase(time_t lockfile_ttl) = 0;
  virtual std::filesystem::path DatabasePath() = 0;
  virtual OperationStatus RecordUploadAttempt(UploadReport* report, bool successful,
                                              const std::string& id) = 0;

  // Records a successful upload with the server's ID and destroys REPORT.
  OperationStatus RecordUploadComplete(std::unique_ptr<const UploadReport> report,
                                       const std::string& id);

 protected:
  CrashReportDatabase() = default;

  // Destroys REPORT without recording anything.
  static void DropUploadReport(std::unique_ptr<const UploadReport> report);
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_CRASH_REPORT_DATABASE_H_
