// The report database over Win32 files. Every operation opens "metadata",
// locks it whole and exclusively, reads it, works on the list of reports and,
// if it changed anything, writes the list back before unlocking.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/files/file_util_win.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/report_metadata.h"
#include "kestrel/util/settings.h"

namespace kestrel {
namespace {

constexpr wchar_t kReportsDirectory[] = L"reports";
constexpr wchar_t kAttachmentsDirectory[] = L"attachments";
constexpr wchar_t kMetadataFileName[] = L"metadata";
constexpr wchar_t kSettingsFileName[] = L"settings.dat";

// Far beyond the end of any minidump: a lock here never blocks reading the
// file, and the system drops it when the holder's process ends.
constexpr DWORD kUploadLeaseOffsetHigh = 0x7FFFFFFF;

// Metadata files are small (pruning keeps them so); anything this large is damage.
constexpr int64_t kMaxMetadataFileSize = 0x7FFFFFFF;

std::string Narrow(const std::wstring& path) { return base::WideToUTF8(path); }

bool TakeUploadLease(HANDLE file) {
  OVERLAPPED overlapped = {};
  overlapped.OffsetHigh = kUploadLeaseOffsetHigh;
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &overlapped) != 0;
}

void ReleaseUploadLease(HANDLE file) {
  OVERLAPPED overlapped = {};
  overlapped.OffsetHigh = kUploadLeaseOffsetHigh;
  ::UnlockFileEx(file, 0, 1, 0, &overlapped);
}

base::win::ScopedHandle OpenForLease(const std::wstring& path) {
  return base::win::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Whether a report left in kUploading has lost its uploader: nobody holds the
// lease any more. Undecidable cases (the file cannot be opened) count as alive.
bool UploaderIsGone(const std::wstring& path) {
  base::win::ScopedHandle file = OpenForLease(path);
  if (!file.is_valid()) return false;
  if (!TakeUploadLease(file.get())) return false;
  ReleaseUploadLease(file.get());
  return true;
}

// Whether PATH names a usable report file: kNoError, kReportNotFound when it is
// missing, kFileSystemError for a directory.
CrashReportDatabase::OperationStatus VerifyReportFile(const std::optional<base::PathInfo>& info) {
  if (!info) return CrashReportDatabase::kReportNotFound;
  if (info->is_directory()) return CrashReportDatabase::kFileSystemError;
  return CrashReportDatabase::kNoError;
}

bool CreateOrAcceptDirectory(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const std::optional<base::PathInfo> info = base::QueryPath(path);
    if (info && info->is_directory()) return true;
    LOG(ERROR) << "GetFileAttributes " << Narrow(path) << ": not a directory";
    return false;
  }
  PLOG_WITH(ERROR, error) << "CreateDirectory " << Narrow(path);
  return false;
}

// Creates PATH and its missing ancestors.
bool CreateDirectoryTree(const std::wstring& path) {
  const std::optional<base::PathInfo> info = base::QueryPath(path);
  if (info) return info->is_directory();
  const size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > 0 && path[slash - 1] != L':') {
    const std::wstring parent = path.substr(0, slash);
    if (!base::QueryPath(parent) && !CreateDirectoryTree(parent)) return false;
  }
  return CreateOrAcceptDirectory(path);
}

std::wstring StripTrailingSeparators(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

std::wstring LowerKey(std::wstring_view name) { return base::ToLowerASCII(name); }

// One report in the bookkeeping, with what is known of its files.
struct ReportDisk {
  // Its file_path is filled only when the report is handed out: building a
  // std::filesystem::path splits it into components, which dominates listings
  // of many reports.
  Report report;
  ReportState state = ReportState::kPending;
  // The minidump's name inside "reports", and its full path.
  std::string file_name;
  std::wstring path;
  // Filled on demand: the minidump's attributes (nullopt if missing) and the
  // total size.
  bool file_info_known = false;
  std::optional<base::PathInfo> file_info;
};

// The report as the database hands it out, with its path.
Report HandOut(const ReportDisk& disk) {
  Report report = disk.report;
  report.file_path = disk.path;
  return report;
}

// The loaded and locked metadata file. Destroying it writes back what changed
// (unless already committed), unlocks and closes.
class Metadata {
 public:
  static std::unique_ptr<Metadata> Acquire(const std::wstring& metadata_file,
                                           const std::wstring& reports_dir,
                                           const std::wstring& attachments_dir);

  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;
  ~Metadata() {
    if (dirty_) Commit();
  }

  // Writes the list back if it changed; false when that fails.
  bool Commit();

  std::vector<ReportDisk>& reports() { return reports_; }
  void MarkDirty() { dirty_ = true; }
  const std::wstring& reports_dir() const { return reports_dir_; }
  const std::wstring& attachments_dir() const { return attachments_dir_; }

  // Linear search; kReportNotFound when absent, then the file check.
  CrashReportDatabase::OperationStatus FindSingleReport(const base::UUID& uuid, ReportDisk** out);
  // As FindSingleReport, for a report in DESIRED_STATE; kBusyError when it is
  // being uploaded instead. Marks the metadata dirty on success.
  CrashReportDatabase::OperationStatus FindSingleReportAndMarkDirty(const base::UUID& uuid,
                                                                    ReportState desired_state,
                                                                    ReportDisk** out);
  ReportDisk* Find(const base::UUID& uuid);

  // Fills the file information of every report with one listing of each
  // directory rather than a query per report.
  void LoadAllFileInfo();
  void LoadFileInfo(ReportDisk* report);

 private:
  Metadata(base::ScopedLockedFile file, std::wstring reports_dir, std::wstring attachments_dir)
      : file_(std::move(file)),
        reports_dir_(std::move(reports_dir)),
        attachments_dir_(std::move(attachments_dir)) {}

  void Read();
  void RecoverAbandonedUploads();
  uint64_t AttachmentsSize(const base::UUID& uuid);

  base::ScopedLockedFile file_;
  std::wstring reports_dir_;
  std::wstring attachments_dir_;
  bool dirty_ = false;
  std::vector<ReportDisk> reports_;
};

std::unique_ptr<Metadata> Metadata::Acquire(const std::wstring& metadata_file,
                                            const std::wstring& reports_dir,
                                            const std::wstring& attachments_dir) {
  base::win::ScopedHandle file(::CreateFileW(metadata_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return nullptr;
  if (!base::LockWholeFile(file.get(), base::FileLockMode::kExclusive)) {
    PLOG(ERROR) << "LockFileEx";
    return nullptr;
  }
  std::unique_ptr<Metadata> metadata(
      new Metadata(base::ScopedLockedFile(std::move(file)), reports_dir, attachments_dir));
  metadata->Read();
  metadata->RecoverAbandonedUploads();
  return metadata;
}

void Metadata::Read() {
  const std::optional<int64_t> size = base::FileSizeOf(file_.get());
  if (!size) {
    PLOG(ERROR) << "GetFileSizeEx";
    return;
  }
  if (*size == 0) return;
  if (!base::SeekFileTo(file_.get(), 0)) {
    LOG(ERROR) << "failed to rewind to read";
    return;
  }
  if (*size > kMaxMetadataFileSize) {
    LOG(ERROR) << "failed to read records";
    return;
  }
  std::string contents(static_cast<size_t>(*size), '\0');
  const std::optional<size_t> read =
      base::ReadFileUpTo(file_.get(), contents.data(), contents.size());
  if (!read) {
    LOG(ERROR) << "failed to read header";
    return;
  }
  contents.resize(*read);
  MetadataParseResult parsed = ParseMetadata(contents);
  if (parsed.error) {
    LOG(ERROR) << parsed.error;
    return;
  }
  reports_.reserve(parsed.records.size());
  for (MetadataRecord& record : parsed.records) {
    ReportDisk& disk = reports_.emplace_back();
    disk.report.uuid = record.uuid;
    disk.path = reports_dir_ + L"\\" + base::UTF8ToWide(record.file_name);
    disk.file_name = std::move(record.file_name);
    disk.report.id = std::move(record.id);
    disk.report.creation_time = static_cast<time_t>(record.creation_time);
    disk.report.last_upload_attempt_time = static_cast<time_t>(record.last_upload_attempt_time);
    disk.report.upload_attempts = record.upload_attempts;
    disk.report.uploaded = record.uploaded;
    disk.report.upload_explicitly_requested = record.upload_explicitly_requested;
    disk.state = record.state;
  }
}

void Metadata::RecoverAbandonedUploads() {
  for (ReportDisk& disk : reports_) {
    if (disk.state != ReportState::kUploading) continue;
    if (!UploaderIsGone(disk.path)) continue;
    LOG(WARNING) << "report " << disk.report.uuid.ToString()
                 << " was left uploading by a process that ended; pending again";
    disk.state = ReportState::kPending;
    dirty_ = true;
  }
}

bool Metadata::Commit() {
  if (!dirty_) return true;
  dirty_ = false;
  std::vector<MetadataRecord> records;
  records.reserve(reports_.size());
  for (const ReportDisk& disk : reports_) {
    // Every name was checked when read or made from the UUID, so every report
    // file lies directly in "reports".
    MetadataRecord& record = records.emplace_back();
    record.uuid = disk.report.uuid;
    record.file_name = disk.file_name;
    record.id = disk.report.id;
    record.creation_time = disk.report.creation_time;
    record.last_upload_attempt_time = disk.report.last_upload_attempt_time;
    record.upload_attempts = disk.report.upload_attempts;
    record.state = disk.state;
    record.uploaded = disk.report.uploaded;
    record.upload_explicitly_requested = disk.report.upload_explicitly_requested;
  }
  const SerializedMetadata image = SerializeMetadata(records);
  if (!base::SeekFileTo(file_.get(), 0)) {
    LOG(ERROR) << "failed to rewind to write";
    return false;
  }
  // Written over the old content and cut to length afterwards: a writer that
  // dies half way leaves damage that reads as corrupt, never an empty file
  // that reads as a valid empty database.
  if (!base::WriteFileFully(file_.get(), image.header.data(), image.header.size())) {
    LOG(ERROR) << "failed to write header";
    return false;
  }
  if (!image.records.empty() &&
      !base::WriteFileFully(file_.get(), image.records.data(), image.records.size())) {
    LOG(ERROR) << "failed to write records";
    return false;
  }
  if (!image.strings.empty() &&
      !base::WriteFileFully(file_.get(), image.strings.data(), image.strings.size())) {
    LOG(ERROR) << "failed to write string table";
    return false;
  }
  if (!::SetEndOfFile(file_.get())) {
    PLOG(ERROR) << "failed to truncate";
    return false;
  }
  return true;
}

ReportDisk* Metadata::Find(const base::UUID& uuid) {
  for (ReportDisk& disk : reports_) {
    if (disk.report.uuid == uuid) return &disk;
  }
  return nullptr;
}

CrashReportDatabase::OperationStatus Metadata::FindSingleReport(const base::UUID& uuid,
                                                                ReportDisk** out) {
  ReportDisk* disk = Find(uuid);
  if (!disk) return CrashReportDatabase::kReportNotFound;
  LoadFileInfo(disk);
  const CrashReportDatabase::OperationStatus status = VerifyReportFile(disk->file_info);
  if (status == CrashReportDatabase::kNoError) *out = disk;
  return status;
}

CrashReportDatabase::OperationStatus Metadata::FindSingleReportAndMarkDirty(
    const base::UUID& uuid, ReportState desired_state, ReportDisk** out) {
  ReportDisk* disk = Find(uuid);
  if (!disk) return CrashReportDatabase::kReportNotFound;
  if (disk->state != desired_state) {
    return disk->state == ReportState::kUploading ? CrashReportDatabase::kBusyError
                                                  : CrashReportDatabase::kReportNotFound;
  }
  LoadFileInfo(disk);
  const CrashReportDatabase::OperationStatus status = VerifyReportFile(disk->file_info);
  if (status != CrashReportDatabase::kNoError) return status;
  dirty_ = true;
  *out = disk;
  return CrashReportDatabase::kNoError;
}

uint64_t Metadata::AttachmentsSize(const base::UUID& uuid) {
  return base::DirectoryContentSize(attachments_dir_ + L"\\" + uuid.ToWString());
}

void Metadata::LoadFileInfo(ReportDisk* disk) {
  if (disk->file_info_known) return;
  disk->file_info_known = true;
  disk->file_info = base::QueryPath(disk->path);
  disk->report.total_size =
      (disk->file_info && disk->file_info->is_regular_file()) ? disk->file_info->size : 0;
  disk->report.total_size += AttachmentsSize(disk->report.uuid);
}

void Metadata::LoadAllFileInfo() {
  std::vector<base::DirectoryEntry> entries;
  if (!base::ListDirectory(reports_dir_, &entries)) {
    for (ReportDisk& disk : reports_) LoadFileInfo(&disk);
    return;
  }
  std::unordered_map<std::wstring, base::PathInfo> files;
  files.reserve(entries.size());
  for (base::DirectoryEntry& entry : entries) files.emplace(LowerKey(entry.name), entry.info);

  std::unordered_set<std::wstring> attachment_dirs;
  if (base::ListDirectory(attachments_dir_, &entries)) {
    for (const base::DirectoryEntry& entry : entries) {
      if (entry.info.is_directory()) attachment_dirs.insert(LowerKey(entry.name));
    }
  }

  for (ReportDisk& disk : reports_) {
    if (disk.file_info_known) continue;
    disk.file_info_known = true;
    const auto file = files.find(LowerKey(base::ASCIIToWide(disk.file_name)));
    if (file != files.end()) disk.file_info = file->second;
    disk.report.total_size =
        (disk.file_info && disk.file_info->is_regular_file()) ? disk.file_info->size : 0;
    if (!attachment_dirs.empty() && attachment_dirs.count(disk.report.uuid.ToWString())) {
      disk.report.total_size += AttachmentsSize(disk.report.uuid);
    }
  }
}

}  // namespace

class CrashReportDatabaseWin final : public CrashReportDatabase {
 public:
  explicit CrashReportDatabaseWin(std::wstring path)
      : base_dir_(std::move(path)),
        reports_dir_(base_dir_ + L"\\" + kReportsDirectory),
        attachments_dir_(base_dir_ + L"\\" + kAttachmentsDirectory),
        metadata_file_(base_dir_ + L"\\" + kMetadataFileName),
        settings_(base_dir_ + L"\\" + kSettingsFileName) {}
  ~CrashReportDatabaseWin() override = default;

  bool Initialize(bool may_create);

  Settings* GetSettings() override;
  OperationStatus PrepareNewCrashReport(std::unique_ptr<NewReport>* report) override;
  OperationStatus FinishedWritingCrashReport(std::unique_ptr<NewReport> report,
                                             base::UUID* uuid) override;
  OperationStatus LookUpCrashReport(const base::UUID& uuid, Report* report) override;
  OperationStatus GetPendingReports(std::vector<Report>* reports) override;
  OperationStatus GetCompletedReports(std::vector<Report>* reports) override;
  OperationStatus GetReportForUploading(const base::UUID& uuid,
                                        std::unique_ptr<const UploadReport>* report,
                                        bool report_metrics) override;
  OperationStatus SkipReportUpload(const base::UUID& uuid,
                                   Metrics::CrashSkippedReason reason) override;
  OperationStatus DeleteReport(const base::UUID& uuid) override;
  OperationStatus RequestUpload(const base::UUID& uuid) override;
  int CleanDatabase(time_t lockfile_ttl) override;
  std::filesystem::path DatabasePath() override { return base_dir_; }
  OperationStatus RecordUploadAttempt(UploadReport* report, bool successful,
                                      const std::string& id) override;

 private:
  std::unique_ptr<Metadata> AcquireMetadata() {
    return Metadata::Acquire(metadata_file_, reports_dir_, attachments_dir_);
  }
  // Writes a changed list back; a failed write turns success into kDatabaseError.
  static OperationStatus Commit(Metadata* metadata, OperationStatus status) {
    if (!metadata->Commit() && status == kNoError) return kDatabaseError;
    return status;
  }
  OperationStatus ReportsInState(ReportState state, std::vector<Report>* reports);
  void RemoveAttachmentsByUUID(const base::UUID& uuid);

  std::wstring base_dir_;
  std::wstring reports_dir_;
  std::wstring attachments_dir_;
  std::wstring metadata_file_;
  Settings settings_;
  std::once_flag settings_init_;
};

bool CrashReportDatabaseWin::Initialize(bool may_create) {
  const std::optional<base::PathInfo> info = base::QueryPath(base_dir_);
  if (info) {
    if (!info->is_directory()) {
      LOG(ERROR) << "GetFileAttributes " << Narrow(base_dir_) << ": not a directory";
      return false;
    }
  } else if (!may_create) {
    PLOG(ERROR) << "GetFileAttributes " << Narrow(base_dir_);
    return false;
  } else if (!CreateDirectoryTree(base_dir_)) {
    return false;
  }
  return CreateOrAcceptDirectory(reports_dir_) && CreateOrAcceptDirectory(attachments_dir_);
}

Settings* CrashReportDatabaseWin::GetSettings() {
  std::call_once(settings_init_, [this] { settings_.Initialize(); });
  return &settings_;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::PrepareNewCrashReport(
    std::unique_ptr<NewReport>* report) {
  base::UUID uuid;
  if (!uuid.InitializeWithNew()) {
    PLOG(ERROR) << "BCryptGenRandom";
    return kFileSystemError;
  }
  std::unique_ptr<NewReport> new_report(new NewReport(this, uuid));
  if (!new_report->Initialize(reports_dir_)) return kFileSystemError;
  *report = std::move(new_report);
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::FinishedWritingCrashReport(
    std::unique_ptr<NewReport> report, base::UUID* uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  ReportDisk& disk = metadata->reports().emplace_back();
  disk.report.uuid = report->ReportID();
  disk.file_name = ReportFileName(report->ReportID());
  disk.path = reports_dir_ + L"\\" + base::UTF8ToWide(disk.file_name);
  disk.report.creation_time = time(nullptr);
  disk.state = ReportState::kPending;
  metadata->MarkDirty();
  // The files are kept only once the bookkeeping holds them; otherwise the
  // report is destroyed with them rather than left unrecorded.
  if (!metadata->Commit()) return kDatabaseError;

  for (NewReport::PendingRemoval& removal : report->removals_) removal.Cancel();
  report->attachment_writers_.clear();

  Metrics::CrashReportPending(Metrics::PendingReportReason::kNewlyCreated);
  Metrics::CrashReportSize(report->Writer()->Seek(0, SEEK_END));
  *uuid = report->ReportID();
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::LookUpCrashReport(
    const base::UUID& uuid, Report* report) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  ReportDisk* disk = nullptr;
  const OperationStatus status = metadata->FindSingleReport(uuid, &disk);
  if (status != kNoError) return status;
  *report = HandOut(*disk);
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::ReportsInState(
    ReportState state, std::vector<Report>* reports) {
  reports->clear();
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  metadata->LoadAllFileInfo();
  for (const ReportDisk& disk : metadata->reports()) {
    if (disk.state != state) continue;
    if (VerifyReportFile(disk.file_info) != kNoError) continue;
    reports->push_back(HandOut(disk));
  }
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetPendingReports(
    std::vector<Report>* reports) {
  return ReportsInState(ReportState::kPending, reports);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetCompletedReports(
    std::vector<Report>* reports) {
  return ReportsInState(ReportState::kCompleted, reports);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetReportForUploading(
    const base::UUID& uuid, std::unique_ptr<const UploadReport>* report, bool report_metrics) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  ReportDisk* disk = nullptr;
  const OperationStatus status =
      metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kPending, &disk);
  if (status != kNoError) return status;

  // The report becomes kUploading only once it can really be handed out, so a
  // failed hand-out leaves it pending rather than stuck.
  std::unique_ptr<UploadReport> upload_report(new UploadReport(HandOut(*disk)));
  std::vector<base::DirectoryEntry> entries;
  const std::wstring attachments = metadata->attachments_dir() + L"\\" + uuid.ToWString();
  if (base::ListDirectory(attachments, &entries)) {
    for (const base::DirectoryEntry& entry : entries) {
      if (!entry.info.is_regular_file()) continue;
      auto reader = std::make_unique<FileReader>();
      if (!reader->Open(attachments + L"\\" + entry.name)) continue;
      upload_report->attachment_map_[base::WideToUTF8(entry.name)] = reader.get();
      upload_report->attachment_readers_.push_back(std::move(reader));
    }
  }
  auto reader = std::make_unique<FileReader>();
  if (!reader->Open(disk->path)) return Commit(metadata.get(), kFileSystemError);
  base::win::ScopedHandle lease = OpenForLease(disk->path);
  if (!lease.is_valid() || !TakeUploadLease(lease.get())) {
    PLOG(ERROR) << "LockFileEx " << Narrow(disk->path);
    return Commit(metadata.get(), kFileSystemError);
  }
  disk->state = ReportState::kUploading;
  const OperationStatus committed = Commit(metadata.get(), kNoError);
  if (committed != kNoError) return committed;

  upload_report->reader_ = std::move(reader);
  upload_report->upload_lease_ = std::move(lease);
  upload_report->database_ = this;
  upload_report->report_metrics_ = report_metrics;
  *report = std::move(upload_report);
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RecordUploadAttempt(
    UploadReport* report, bool successful, const std::string& id) {
  if (report->report_metrics_) Metrics::CrashUploadAttempted(successful);
  const time_t now = time(nullptr);
  {
    std::unique_ptr<Metadata> metadata = AcquireMetadata();
    if (!metadata) return kDatabaseError;
    ReportDisk* disk = nullptr;
    const OperationStatus status =
        metadata->FindSingleReportAndMarkDirty(report->uuid, ReportState::kUploading, &disk);
    if (status != kNoError) return status;
    disk->report.uploaded = successful;
    disk->report.id = id;
    disk->report.last_upload_attempt_time = now;
    disk->report.upload_attempts++;
    if (successful) {
      disk->state = ReportState::kCompleted;
      disk->report.upload_explicitly_requested = false;
    } else {
      disk->state = ReportState::kPending;
      disk->report.upload_explicitly_requested = report->upload_explicitly_requested;
    }
    const OperationStatus committed = Commit(metadata.get(), kNoError);
    // Given up under the metadata lock, after the state has left kUploading.
    report->upload_lease_.Close();
    if (committed != kNoError) return committed;
  }
  if (!GetSettings()->SetLastUploadAttemptTime(now)) return kDatabaseError;
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::SkipReportUpload(
    const base::UUID& uuid, Metrics::CrashSkippedReason reason) {
  Metrics::CrashUploadSkipped(reason);
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  ReportDisk* disk = nullptr;
  const OperationStatus status =
      metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kPending, &disk);
  if (status != kNoError) return status;
  disk->state = ReportState::kCompleted;
  disk->report.upload_explicitly_requested = false;
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::DeleteReport(const base::UUID& uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  std::vector<ReportDisk>& reports = metadata->reports();
  const auto it = std::find_if(reports.begin(), reports.end(), [&uuid](const ReportDisk& disk) {
    return disk.report.uuid == uuid;
  });
  if (it == reports.end()) return kReportNotFound;
  const std::wstring path = it->path;
  reports.erase(it);
  metadata->MarkDirty();
  if (!::DeleteFileW(path.c_str())) {
    PLOG(ERROR) << "DeleteFile " << Narrow(path);
    return Commit(metadata.get(), kFileSystemError);
  }
  RemoveAttachmentsByUUID(uuid);
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RequestUpload(const base::UUID& uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  ReportDisk* disk = nullptr;
  OperationStatus status =
      metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kCompleted, &disk);
  if (status == kReportNotFound) {
    // Pending, absent, or completed with its file gone.
    status = metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kPending, &disk);
  }
  if (status != kNoError) return status;
  if (disk->report.uploaded) return kCannotRequestUpload;
  disk->report.upload_explicitly_requested = true;
  disk->state = ReportState::kPending;
  status = Commit(metadata.get(), kNoError);
  if (status == kNoError) Metrics::CrashReportPending(Metrics::PendingReportReason::kUserInitiated);
  return status;
}

void CrashReportDatabaseWin::RemoveAttachmentsByUUID(const base::UUID& uuid) {
  const std::wstring directory = attachments_dir_ + L"\\" + uuid.ToWString();
  const std::optional<base::PathInfo> info = base::QueryPath(directory);
  if (!info || !info->is_directory()) return;
  // A link is removed itself; what it points at is not ours to delete.
  if (!info->is_reparse_point()) {
    std::vector<base::DirectoryEntry> entries;
    base::ListDirectory(directory, &entries);
    for (const base::DirectoryEntry& entry : entries) {
      const std::wstring path = directory + L"\\" + entry.name;
      const bool removed = entry.info.is_directory() ? ::RemoveDirectoryW(path.c_str())
                                                     : ::DeleteFileW(path.c_str());
      if (!removed) PLOG(ERROR) << "DeleteFile " << Narrow(path);
    }
  }
  if (!::RemoveDirectoryW(directory.c_str()))
    PLOG(ERROR) << "RemoveDirectory " << Narrow(directory);
}

int CrashReportDatabaseWin::CleanDatabase(time_t lockfile_ttl) {
  std::vector<base::DirectoryEntry> entries;
  if (!base::ListDirectory(reports_dir_, &entries)) return 0;
  const time_t now = time(nullptr);
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return 0;
  int removed = 0;

  for (const base::DirectoryEntry& entry : entries) {
    // FILETIME counts 100 ns from 1601; 11644473600 s separate it from 1970.
    const uint64_t ticks =
        (static_cast<uint64_t>(entry.info.last_write_time.dwHighDateTime) << 32) |
        entry.info.last_write_time.dwLowDateTime;
    const int64_t modified = static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
    if (modified > static_cast<int64_t>(now) - static_cast<int64_t>(lockfile_ttl)) continue;
    const size_t dot = entry.name.find_last_of(L'.');
    const std::wstring_view stem = std::wstring_view(entry.name).substr(0, dot);
    base::UUID uuid;
    if (!uuid.InitializeFromString(stem)) continue;
    if (ReportDisk* disk = metadata->Find(uuid)) {
      if (base::QueryPath(disk->path)) continue;
    }
    const std::wstring path = reports_dir_ + L"\\" + entry.name;
    const bool deleted = (entry.info.is_directory() && entry.info.is_reparse_point())
                             ? ::RemoveDirectoryW(path.c_str())
                             : ::DeleteFileW(path.c_str());
    if (!deleted) {
      PLOG(ERROR) << "DeleteFile " << Narrow(path);
      continue;
    }
    ++removed;
    RemoveAttachmentsByUUID(uuid);
  }

  std::vector<ReportDisk>& reports = metadata->reports();
  const size_t before = reports.size();
  std::erase_if(reports, [](const ReportDisk& disk) {
    const std::optional<base::PathInfo> info = base::QueryPath(disk.path);
    return !info || !info->is_regular_file();
  });
  if (reports.size() != before) {
    removed += static_cast<int>(before - reports.size());
    metadata->MarkDirty();
  }

  if (base::ListDirectory(attachments_dir_, &entries)) {
    for (const base::DirectoryEntry& entry : entries) {
      if (!entry.info.is_directory()) continue;
      base::UUID uuid;
      if (!uuid.InitializeFromString(entry.name)) {
        LOG(ERROR) << "unexpected attachment dir name " << base::WideToUTF8(entry.name);
        continue;
      }
      const std::wstring minidump = reports_dir_ + L"\\" + base::UTF8ToWide(ReportFileName(uuid));
      const std::optional<base::PathInfo> info = base::QueryPath(minidump);
      if (!info) PLOG(ERROR) << "GetFileAttributes " << Narrow(minidump);
      if (!info || !info->is_regular_file()) RemoveAttachmentsByUUID(uuid);
    }
  }
  metadata->Commit();
  return removed;
}

namespace {

std::unique_ptr<CrashReportDatabase> InitializeInternal(const std::filesystem::path& path,
                                                        bool may_create) {
  auto database = std::make_unique<CrashReportDatabaseWin>(StripTrailingSeparators(path.native()));
  if (!database->Initialize(may_create)) return nullptr;
  return database;
}

}  // namespace

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(
    const std::filesystem::path& path) {
  return InitializeInternal(path, true);
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::InitializeWithoutCreating(
    const std::filesystem::path& path) {
  return InitializeInternal(path, false);
}

}  // namespace kestrel
