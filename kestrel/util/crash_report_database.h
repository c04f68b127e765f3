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
// report is stuck in kUploading forever. The lease's offset carries the
// uploader's process id, so that listings can say who holds a report.
//
// Damage never reads as an empty database: the records that parse are kept,
// the rest are set aside, and no operation rewrites the file from such a
// partial read (kDatabaseDamaged) until Repair rebuilds the records from the
// report files; the damaged file is kept beside it. Every rewrite is written
// whole to a journal first, so a writer cut short leaves either the old or
// the new bookkeeping, never a mixture.
#ifndef KESTREL_UTIL_CRASH_REPORT_DATABASE_H_
#define KESTREL_UTIL_CRASH_REPORT_DATABASE_H_

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "base/win/scoped_handle.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/misc/metrics.h"
#include "kestrel/util/report_metadata.h"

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

// Reads the report id that a minidump's crash-info stream carries; false
// when the file holds none.
using ReportIdReader = std::function<bool(FileReaderInterface* minidump, base::UUID* report_id)>;

// One record as listings for people show it: every state, as stored.
struct ReportListing {
  Report report;
  ReportState state = ReportState::kPending;
  // For a report being uploaded: whether a live process holds it, and its id.
  bool uploader_alive = false;
  uint32_t uploader_process_id = 0;
};

// What a read of the metadata could not use.
struct MetadataHealth {
  // Damage to the file as a whole, or empty.
  std::string error;
  std::vector<DamagedRecord> damaged_records;
  bool damaged() const { return !error.empty() || !damaged_records.empty(); }
};

// What a repair did.
struct RepairResult {
  bool was_damaged = false;
  // Where the damaged file was kept; empty when nothing needed keeping.
  std::filesystem::path side_file;
  size_t kept = 0;
  // Damaged records whose fixed part and report file were still there.
  size_t salvaged = 0;
  // Report files without a record, recorded afresh as pending.
  size_t rebuilt = 0;
  // Records whose state value was unknown, made pending or completed.
  size_t states_fixed = 0;
  // Damaged records left out: no report file of theirs was found.
  size_t dropped = 0;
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
    // The metadata did not read whole; nothing was changed (see Repair).
    kDatabaseDamaged = 6,
    // Another process held the metadata past the lock time-out.
    kDatabaseLocked = 7,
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
  // Every record in file order, whatever its state, and what could not be
  // read: kDatabaseDamaged (with both filled) when the read was not whole.
  virtual OperationStatus ListAllReports(std::vector<ReportListing>* reports,
                                         MetadataHealth* health) = 0;
  // Rebuilds the records from the report files: keeps every record that
  // parses, salvages damaged ones whose report file exists, records every
  // unrecorded report file as pending (its name gives the UUID, its
  // modification time the creation time) and keeps the damaged file beside
  // the new one. With ONLY_IF_DAMAGED, a sound database is left alone.
  virtual OperationStatus Repair(bool only_if_damaged, RepairResult* result) = 0;

  // How long an operation waits for another process's hold on the metadata
  // before it gives up with kDatabaseLocked.
  void SetLockTimeout(DWORD milliseconds) { lock_timeout_ms_ = milliseconds; }
  // Checks the report id in a report file that a repair records; without a
  // reader the file name alone names the report.
  void SetReportIdReader(ReportIdReader reader) { report_id_reader_ = std::move(reader); }
  // Every operation that finds the metadata damaged repairs it first and then
  // goes on (what a crash handler wants: a new crash is always recorded).
  void SetRepairWhenDamaged(bool repair) { repair_when_damaged_ = repair; }

  // Records a successful upload with the server's ID and destroys REPORT.
  OperationStatus RecordUploadComplete(std::unique_ptr<const UploadReport> report,
                                       const std::string& id);

 protected:
  CrashReportDatabase() = default;

  // Destroys REPORT without recording anything.
  static void DropUploadReport(std::unique_ptr<const UploadReport> report);

  DWORD lock_timeout_ms_ = 30000;
  ReportIdReader report_id_reader_;
  bool repair_when_damaged_ = false;
};

// Test seam: the process ends, as if killed, once this many bytes of
// metadata have been written by its next rewrites (negative: never).
void SetMetadataWriteLimitForTesting(int64_t bytes);

}  // namespace kestrel

#endif  // KESTREL_UTIL_CRASH_REPORT_DATABASE_H_
