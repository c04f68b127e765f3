// The report database over Win32 files. Every operation opens "metadata",
// locks it whole and exclusively, reads it, works on the list of reports and,
// if it changed anything, writes the list back before unlocking.
//
// A rewrite goes through a journal: the new image is written whole to
// "metadata.tmp", flushed and renamed to "metadata.new"; only then is
// "metadata" rewritten in place and the journal removed. The next holder of
// the lock that finds a journal finishes the rewrite from it, so a process
// that dies at any point loses nothing. The in-place rewrite is left to the
// system to flush (a second flush would double the cost of every change): a
// power cut just after it can leave that file torn without a journal, which
// then reads as damage and is repaired from the report files. (The
// image cannot simply be renamed over "metadata": the lock lives on that
// file, every waiting process holds it open, and an open file cannot be
// replaced.)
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
constexpr wchar_t kJournalSuffix[] = L".new";
constexpr wchar_t kJournalTempSuffix[] = L".tmp";
constexpr wchar_t kDamagedSuffix[] = L".damaged.";

// Far beyond the end of any minidump: a lock here never blocks reading the
// file, and the system drops it when the holder's process ends. The byte
// locked is the holder's process id within this 4 GiB window.
constexpr DWORD kUploadLeaseOffsetHigh = 0x7FFFFFFF;

int64_t g_metadata_write_limit = -1;

// Metadata files are small (pruning keeps them so); anything this large is damage.
constexpr int64_t kMaxMetadataFileSize = 0x7FFFFFFF;

std::string Narrow(const std::wstring& path) { return base::WideToUTF8(path); }

bool LockLeaseRange(HANDLE file, DWORD offset, DWORD length) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = offset;
  overlapped.OffsetHigh = kUploadLeaseOffsetHigh;
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0,
                      &overlapped) != 0;
}

void UnlockLeaseRange(HANDLE file, DWORD offset, DWORD length) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = offset;
  overlapped.OffsetHigh = kUploadLeaseOffsetHigh;
  ::UnlockFileEx(file, 0, length, 0, &overlapped);
}

bool TakeUploadLease(HANDLE file) { return LockLeaseRange(file, ::GetCurrentProcessId(), 1); }

base::win::ScopedHandle OpenForLease(const std::wstring& path) {
  return base::win::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Whether any byte of [OFFSET, OFFSET + LENGTH) of the window is leased.
bool LeaseHeldIn(HANDLE file, DWORD offset, DWORD length) {
  if (!LockLeaseRange(file, offset, length)) return true;
  UnlockLeaseRange(file, offset, length);
  return false;
}

// Who holds the lease of the report file at PATH: nullopt when nobody does.
// Undecidable cases (the file cannot be opened) count as held by an unknown
// process (id 0).
std::optional<uint32_t> UploadLeaseHolder(const std::wstring& path) {
  base::win::ScopedHandle file = OpenForLease(path);
  if (!file.is_valid()) return 0;
  if (!LeaseHeldIn(file.Get(), 0, MAXDWORD)) return std::nullopt;
  // Halve the window until one byte is left: that byte is the holder's id.
  DWORD low = 0, length = MAXDWORD;
  while (length > 1) {
    const DWORD half = length / 2;
    if (!LeaseHeldIn(file.Get(), low, half)) {
      low += half;
      length -= half;
    } else {
      length = half;
    }
  }
  return low;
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

// FILETIME counts 100 ns from 1601; 11644473600 s separate it from 1970.
int64_t UnixTime(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}

// Writes DATA whole, honouring the test seam that ends the process part way.
bool WriteMetadataBytes(HANDLE file, const std::string& data) {
  size_t size = data.size();
  const bool cut =
      g_metadata_write_limit >= 0 && static_cast<uint64_t>(g_metadata_write_limit) < size;
  if (cut) size = static_cast<size_t>(g_metadata_write_limit);
  if (g_metadata_write_limit >= 0) g_metadata_write_limit -= static_cast<int64_t>(size);
  if (size && !base::WriteFileFully(file, data.data(), size)) return false;
  if (cut) ::TerminateProcess(::GetCurrentProcess(), 0xDEAD);
  return true;
}

// Reads the whole file at PATH; nullopt when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(HANDLE file) {
  const std::optional<int64_t> size = base::FileSizeOf(file);
  if (!size) {
    PLOG(ERROR) << "GetFileSizeEx";
    return std::nullopt;
  }
  if (*size > kMaxMetadataFileSize) {
    LOG(ERROR) << "failed to read records";
    return std::nullopt;
  }
  if (!base::SeekFileTo(file, 0)) {
    LOG(ERROR) << "failed to rewind to read";
    return std::nullopt;
  }
  std::string contents(static_cast<size_t>(*size), '\0');
  const std::optional<size_t> read = base::ReadFileUpTo(file, contents.data(), contents.size());
  if (!read) {
    LOG(ERROR) << "failed to read header";
    return std::nullopt;
  }
  contents.resize(*read);
  return contents;
}

// Keeps BYTES beside the metadata under a name of their own; the path, or
// empty on failure.
std::wstring KeepDamagedCopy(const std::wstring& metadata_file, const std::string& bytes) {
  const std::wstring stem = metadata_file + kDamagedSuffix + std::to_wstring(time(nullptr));
  for (int n = 0; n < 100; ++n) {
    const std::wstring path = n ? stem + L"-" + std::to_wstring(n) : stem;
    base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      PLOG(ERROR) << "CreateFile " << Narrow(path);
      return std::wstring();
    }
    if (!base::WriteFileFully(file.Get(), bytes.data(), bytes.size()) ||
        !::FlushFileBuffers(file.Get())) {
      PLOG(ERROR) << "WriteFile " << Narrow(path);
      file.Close();
      ::DeleteFileW(path.c_str());
      return std::wstring();
    }
    return path;
  }
  LOG(ERROR) << "no free name for " << Narrow(stem);
  return std::wstring();
}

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

bool IsKnownState(ReportState state) {
  return state == ReportState::kPending || state == ReportState::kUploading ||
         state == ReportState::kCompleted;
}

// The loaded and locked metadata file. Destroying it writes back what changed
// (unless already committed), unlocks and closes.
class Metadata {
 public:
  // kNoError with *OUT set, kDatabaseError or kDatabaseLocked.
  static CrashReportDatabase::OperationStatus Acquire(const std::wstring& metadata_file,
                                                      const std::wstring& reports_dir,
                                                      const std::wstring& attachments_dir,
                                                      DWORD lock_timeout_ms,
                                                      std::unique_ptr<Metadata>* out);

  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;
  ~Metadata() {
    if (dirty_) Commit();
  }

  // Writes the list back if it changed; false when that fails, and always
  // false for a list that was not read whole.
  bool Commit();

  std::vector<ReportDisk>& reports() { return reports_; }
  void MarkDirty() { dirty_ = true; }
  const std::wstring& reports_dir() const { return reports_dir_; }
  const std::wstring& attachments_dir() const { return attachments_dir_; }
  // Whether the file was read whole, so that it may be rewritten.
  bool complete() const { return health_.error.empty() && health_.damaged_records.empty(); }
  const MetadataHealth& health() const { return health_; }

  // Replaces the records with REPAIRED, keeping the damaged file beside the
  // new one first; false (nothing changed) when it cannot be kept.
  bool Rebuild(std::vector<ReportDisk> repaired, std::wstring* side_file);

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
  Metadata(base::ScopedLockedFile file, std::wstring metadata_file, std::wstring reports_dir,
           std::wstring attachments_dir)
      : file_(std::move(file)),
        metadata_file_(std::move(metadata_file)),
        reports_dir_(std::move(reports_dir)),
        attachments_dir_(std::move(attachments_dir)) {}

  void FinishInterruptedWrite();
  void Read();
  void RecoverAbandonedUploads();
  bool WriteImage(const std::string& image);
  uint64_t AttachmentsSize(const base::UUID& uuid);

  base::ScopedLockedFile file_;
  std::wstring metadata_file_;
  std::wstring reports_dir_;
  std::wstring attachments_dir_;
  bool dirty_ = false;
  std::vector<ReportDisk> reports_;
  // The bytes read, kept while they did not read whole.
  std::string damaged_bytes_;
  // Not even read: nothing may replace what cannot be kept first.
  bool unreadable_ = false;
  MetadataHealth health_;
};

CrashReportDatabase::OperationStatus Metadata::Acquire(const std::wstring& metadata_file,
                                                       const std::wstring& reports_dir,
                                                       const std::wstring& attachments_dir,
                                                       DWORD lock_timeout_ms,
                                                       std::unique_ptr<Metadata>* out) {
  base::win::ScopedHandle file(::CreateFileW(metadata_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return CrashReportDatabase::kDatabaseError;
  switch (base::LockWholeFileWithin(file.Get(), base::FileLockMode::kExclusive, lock_timeout_ms,
                                    "the report database " + Narrow(metadata_file))) {
    case base::FileLockResult::kLocked:
      break;
    case base::FileLockResult::kTimedOut:
      return CrashReportDatabase::kDatabaseLocked;
    case base::FileLockResult::kFailed:
      PLOG(ERROR) << "LockFileEx";
      return CrashReportDatabase::kDatabaseError;
  }
  std::unique_ptr<Metadata> metadata(new Metadata(base::ScopedLockedFile(std::move(file)),
                                                  metadata_file, reports_dir, attachments_dir));
  metadata->FinishInterruptedWrite();
  metadata->Read();
  metadata->RecoverAbandonedUploads();
  *out = std::move(metadata);
  return CrashReportDatabase::kNoError;
}

void Metadata::FinishInterruptedWrite() {
  const std::wstring journal = metadata_file_ + kJournalSuffix;
  base::win::ScopedHandle file(::CreateFileW(journal.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  if (!file.is_valid()) return;
  const std::optional<std::string> image = ReadWholeFile(file.Get());
  file.Close();
  // The journal is renamed into place only once it is whole; anything else
  // found there is kept aside, never applied.
  if (!image || !ParseMetadata(*image).complete()) {
    LOG(ERROR) << "unreadable metadata journal " << Narrow(journal) << " set aside";
    if (image && KeepDamagedCopy(metadata_file_, *image).empty()) return;
  } else {
    LOG(WARNING) << "finishing an interrupted rewrite of " << Narrow(metadata_file_);
    if (!WriteImage(*image)) return;
  }
  if (!::DeleteFileW(journal.c_str())) PLOG(ERROR) << "DeleteFile " << Narrow(journal);
}

void Metadata::Read() {
  const std::optional<std::string> contents = ReadWholeFile(file_.get());
  if (!contents) {
    health_.error = "metadata unreadable";
    unreadable_ = true;
    return;
  }
  MetadataParseResult parsed = ParseMetadata(*contents);
  if (parsed.error) {
    LOG(ERROR) << parsed.error;
    health_.error = parsed.error;
  }
  for (const DamagedRecord& damaged : parsed.damaged) {
    LOG(ERROR) << "metadata record " << damaged.index << " ("
               << (damaged.has_fields ? damaged.fields.uuid.ToString() : std::string("?"))
               << ") set aside: " << damaged.reason;
  }
  health_.damaged_records = std::move(parsed.damaged);
  if (!complete()) damaged_bytes_ = *contents;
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
    if (UploadLeaseHolder(disk.path)) continue;
    LOG(WARNING) << "report " << disk.report.uuid.ToString()
                 << " was left uploading by a process that ended; pending again";
    disk.state = ReportState::kPending;
    // Damaged bookkeeping is not rewritten for this; the change stands for
    // this operation only.
    if (complete()) dirty_ = true;
  }
}

bool Metadata::WriteImage(const std::string& image) {
  if (!base::SeekFileTo(file_.get(), 0)) {
    LOG(ERROR) << "failed to rewind to write";
    return false;
  }
  if (!WriteMetadataBytes(file_.get(), image)) {
    LOG(ERROR) << "failed to write records";
    return false;
  }
  if (!::SetEndOfFile(file_.get())) {
    PLOG(ERROR) << "failed to truncate";
    return false;
  }
  return true;
}

bool Metadata::Commit() {
  if (!dirty_) return true;
  dirty_ = false;
  if (!complete()) {
    LOG(ERROR) << "not rewriting metadata that did not read whole";
    return false;
  }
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
  const SerializedMetadata parts = SerializeMetadata(records);
  std::string image;
  image.reserve(parts.header.size() + parts.records.size() + parts.strings.size());
  image.append(parts.header).append(parts.records).append(parts.strings);

  // The journal first, whole and on disk before its name says so.
  const std::wstring temp = metadata_file_ + kJournalTempSuffix;
  const std::wstring journal = metadata_file_ + kJournalSuffix;
  {
    base::win::ScopedHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) {
      PLOG(ERROR) << "CreateFile " << Narrow(temp);
      return false;
    }
    if (!WriteMetadataBytes(file.Get(), image) || !::FlushFileBuffers(file.Get())) {
      PLOG(ERROR) << "failed to write header";
      return false;
    }
  }
  if (!::MoveFileExW(temp.c_str(), journal.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    PLOG(ERROR) << "MoveFileEx " << Narrow(temp);
    return false;
  }
  if (!WriteImage(image)) return false;
  if (!::DeleteFileW(journal.c_str())) PLOG(ERROR) << "DeleteFile " << Narrow(journal);
  return true;
}

bool Metadata::Rebuild(std::vector<ReportDisk> repaired, std::wstring* side_file) {
  if (unreadable_) return false;
  if (!damaged_bytes_.empty()) {
    *side_file = KeepDamagedCopy(metadata_file_, damaged_bytes_);
    if (side_file->empty()) return false;
    LOG(WARNING) << "damaged metadata kept as " << Narrow(*side_file);
  }
  reports_ = std::move(repaired);
  health_ = MetadataHealth();
  damaged_bytes_.clear();
  dirty_ = true;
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

// Whether another process has the report file at PATH open for writing: a
// report still being written, which a repair must not record yet.
bool BeingWritten(const std::wstring& path) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.is_valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

ReportDisk NewDisk(const std::wstring& reports_dir, const base::UUID& uuid) {
  ReportDisk disk;
  disk.report.uuid = uuid;
  disk.file_name = ReportFileName(uuid);
  disk.path = reports_dir + L"\\" + base::UTF8ToWide(disk.file_name);
  return disk;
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
  OperationStatus ListAllReports(std::vector<ReportListing>* reports,
                                 MetadataHealth* health) override;
  OperationStatus Repair(bool only_if_damaged, RepairResult* result) override;

 private:
  // For reading: damage is repaired first when this database does that, and
  // otherwise left for the caller to see.
  OperationStatus AcquireMetadata(std::unique_ptr<Metadata>* metadata);
  // For changing: as AcquireMetadata, but kDatabaseDamaged unless the
  // metadata is whole (after a repair, when this database does that).
  OperationStatus AcquireMetadataForChange(std::unique_ptr<Metadata>* metadata);
  // Rebuilds METADATA's records (see Repair) and writes them.
  bool RepairLocked(Metadata* metadata, RepairResult* result);
  // Writes a changed list back; a failed write turns success into kDatabaseError.
  static OperationStatus Commit(Metadata* metadata, OperationStatus status) {
    if (!metadata->Commit() && status == kNoError) return kDatabaseError;
    return status;
  }
  // For a listing: AcquireMetadata, and the file information of every report.
  OperationStatus AcquireForListing(std::unique_ptr<Metadata>* metadata) {
    const OperationStatus status = AcquireMetadata(metadata);
    if (status == kNoError) (*metadata)->LoadAllFileInfo();
    return status;
  }
  // What did read is listed, but callers that decide on the whole list (the
  // prune pass) must know it is not all there is.
  static OperationStatus CommitListing(Metadata* metadata) {
    return Commit(metadata, metadata->complete() ? kNoError : kDatabaseDamaged);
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

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::AcquireMetadata(
    std::unique_ptr<Metadata>* metadata) {
  const OperationStatus status =
      Metadata::Acquire(metadata_file_, reports_dir_, attachments_dir_, lock_timeout_ms_, metadata);
  if (status != kNoError) return status;
  if (!(*metadata)->complete() && repair_when_damaged_) RepairLocked(metadata->get(), nullptr);
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::AcquireMetadataForChange(
    std::unique_ptr<Metadata>* metadata) {
  const OperationStatus status = AcquireMetadata(metadata);
  if (status != kNoError) return status;
  if ((*metadata)->complete()) return kNoError;
  LOG(ERROR) << "the report database " << Narrow(base_dir_)
             << " is damaged; nothing changed until it is repaired";
  metadata->reset();
  return kDatabaseDamaged;
}

bool CrashReportDatabaseWin::RepairLocked(Metadata* metadata, RepairResult* result) {
  RepairResult own;
  if (!result) result = &own;
  result->was_damaged = !metadata->complete();

  // A copy: a repair that cannot keep the damaged file changes nothing.
  std::vector<ReportDisk> repaired = metadata->reports();
  std::unordered_set<std::wstring> recorded;
  for (ReportDisk& disk : repaired) {
    recorded.insert(disk.report.uuid.ToWString());
    if (!IsKnownState(disk.state)) {
      disk.state = disk.report.uploaded ? ReportState::kCompleted : ReportState::kPending;
      ++result->states_fixed;
    }
  }
  result->kept = repaired.size() - result->states_fixed;

  std::vector<base::DirectoryEntry> entries;
  base::ListDirectory(reports_dir_, &entries);
  std::unordered_map<std::wstring, const base::DirectoryEntry*> files;
  for (const base::DirectoryEntry& entry : entries) files.emplace(LowerKey(entry.name), &entry);
  auto usable_file = [&](const base::UUID& uuid) -> const base::DirectoryEntry* {
    const auto it = files.find(LowerKey(base::UTF8ToWide(ReportFileName(uuid))));
    if (it == files.end() || !it->second->info.is_regular_file()) return nullptr;
    if (BeingWritten(reports_dir_ + L"\\" + it->second->name)) return nullptr;
    return it->second;
  };

  // Damaged records whose report file is there keep what their fixed part says.
  for (const DamagedRecord& damaged : metadata->health().damaged_records) {
    if (!damaged.has_fields || recorded.count(damaged.fields.uuid.ToWString()) ||
        !usable_file(damaged.fields.uuid)) {
      ++result->dropped;
      continue;
    }
    ReportDisk& disk = repaired.emplace_back(NewDisk(reports_dir_, damaged.fields.uuid));
    const MetadataRecord& fields = damaged.fields;
    disk.report.creation_time = static_cast<time_t>(fields.creation_time);
    disk.report.last_upload_attempt_time = static_cast<time_t>(fields.last_upload_attempt_time);
    disk.report.upload_attempts = fields.upload_attempts;
    disk.report.uploaded = fields.uploaded;
    disk.report.upload_explicitly_requested = fields.upload_explicitly_requested;
    // The id is kept only when the record's strings read.
    if (damaged.reason != std::string("invalid string table index")) disk.report.id = fields.id;
    disk.state =
        fields.state == ReportState::kCompleted ? ReportState::kCompleted : ReportState::kPending;
    recorded.insert(fields.uuid.ToWString());
    ++result->salvaged;
  }

  // Every report file without a record becomes a pending report.
  for (const base::DirectoryEntry& entry : entries) {
    const std::wstring_view name = entry.name;
    if (name.size() != base::UUID::kTextLength + 4) continue;
    base::UUID uuid;
    if (!uuid.InitializeFromString(name.substr(0, base::UUID::kTextLength)) ||
        !IsReportFileNameOf(base::WideToUTF8(entry.name), uuid) ||
        recorded.count(uuid.ToWString()) || !usable_file(uuid)) {
      continue;
    }
    ReportDisk& disk = repaired.emplace_back(NewDisk(reports_dir_, uuid));
    disk.file_name = base::WideToUTF8(entry.name);
    disk.path = reports_dir_ + L"\\" + entry.name;
    disk.report.creation_time = static_cast<time_t>(UnixTime(entry.info.last_write_time));
    if (report_id_reader_) {
      FileReader reader;
      base::UUID report_id;
      if (reader.Open(disk.path) && report_id_reader_(&reader, &report_id) && report_id != uuid) {
        LOG(WARNING) << "report file " << Narrow(entry.name) << " carries the report id "
                     << report_id.ToString() << "; recorded under its name";
      }
    }
    recorded.insert(uuid.ToWString());
    ++result->rebuilt;
  }

  std::wstring side_file;
  if (!metadata->Rebuild(std::move(repaired), &side_file)) return false;
  result->side_file = side_file;
  LOG(WARNING) << "repaired the report database " << Narrow(base_dir_) << ": " << result->kept
               << " kept, " << result->salvaged << " salvaged, " << result->rebuilt
               << " rebuilt from report files, " << result->states_fixed << " states fixed, "
               << result->dropped << " damaged records without a report file";
  return metadata->Commit();
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::Repair(bool only_if_damaged,
                                                                    RepairResult* result) {
  *result = RepairResult();
  std::unique_ptr<Metadata> metadata;
  const OperationStatus status = Metadata::Acquire(metadata_file_, reports_dir_, attachments_dir_,
                                                   lock_timeout_ms_, &metadata);
  if (status != kNoError) return status;
  if (only_if_damaged && metadata->complete()) return kNoError;
  return RepairLocked(metadata.get(), result) ? kNoError : kDatabaseError;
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
  std::unique_ptr<Metadata> metadata;
  const OperationStatus status = AcquireMetadataForChange(&metadata);
  if (status != kNoError) return status;
  // A repair that ran while the file was open may have recorded it already.
  ReportDisk* disk = metadata->Find(report->ReportID());
  if (!disk) disk = &metadata->reports().emplace_back(NewDisk(reports_dir_, report->ReportID()));
  disk->report = Report();
  disk->report.uuid = report->ReportID();
  disk->report.creation_time = time(nullptr);
  disk->state = ReportState::kPending;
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
  std::unique_ptr<Metadata> metadata;
  OperationStatus status = AcquireMetadata(&metadata);
  if (status != kNoError) return status;
  ReportDisk* disk = nullptr;
  status = metadata->FindSingleReport(uuid, &disk);
  if (status != kNoError) return status;
  *report = HandOut(*disk);
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::ReportsInState(
    ReportState state, std::vector<Report>* reports) {
  reports->clear();
  std::unique_ptr<Metadata> metadata;
  const OperationStatus status = AcquireForListing(&metadata);
  if (status != kNoError) return status;
  for (const ReportDisk& disk : metadata->reports()) {
    if (disk.state != state) continue;
    if (VerifyReportFile(disk.file_info) != kNoError) continue;
    reports->push_back(HandOut(disk));
  }
  return CommitListing(metadata.get());
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetPendingReports(
    std::vector<Report>* reports) {
  return ReportsInState(ReportState::kPending, reports);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetCompletedReports(
    std::vector<Report>* reports) {
  return ReportsInState(ReportState::kCompleted, reports);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::ListAllReports(
    std::vector<ReportListing>* reports, MetadataHealth* health) {
  reports->clear();
  *health = MetadataHealth();
  std::unique_ptr<Metadata> metadata;
  const OperationStatus status = AcquireForListing(&metadata);
  if (status != kNoError) return status;
  for (const ReportDisk& disk : metadata->reports()) {
    ReportListing& listing = reports->emplace_back();
    listing.report = HandOut(disk);
    listing.state = disk.state;
    if (disk.state == ReportState::kUploading) {
      const std::optional<uint32_t> holder = UploadLeaseHolder(disk.path);
      listing.uploader_alive = holder.has_value();
      listing.uploader_process_id = holder.value_or(0);
    }
  }
  *health = metadata->health();
  return CommitListing(metadata.get());
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetReportForUploading(
    const base::UUID& uuid, std::unique_ptr<const UploadReport>* report, bool report_metrics) {
  std::unique_ptr<Metadata> metadata;
  OperationStatus status = AcquireMetadataForChange(&metadata);
  if (status != kNoError) return status;
  ReportDisk* disk = nullptr;
  status = metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kPending, &disk);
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
  if (!lease.is_valid() || !TakeUploadLease(lease.Get())) {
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
    std::unique_ptr<Metadata> metadata;
    OperationStatus status = AcquireMetadataForChange(&metadata);
    if (status != kNoError) return status;
    ReportDisk* disk = nullptr;
    status = metadata->FindSingleReportAndMarkDirty(report->uuid, ReportState::kUploading, &disk);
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
  std::unique_ptr<Metadata> metadata;
  OperationStatus status = AcquireMetadataForChange(&metadata);
  if (status != kNoError) return status;
  ReportDisk* disk = nullptr;
  status = metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kPending, &disk);
  if (status != kNoError) return status;
  disk->state = ReportState::kCompleted;
  disk->report.upload_explicitly_requested = false;
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::DeleteReport(const base::UUID& uuid) {
  std::unique_ptr<Metadata> metadata;
  const OperationStatus status = AcquireMetadataForChange(&metadata);
  if (status != kNoError) return status;
  std::vector<ReportDisk>& reports = metadata->reports();
  const auto it = std::find_if(reports.begin(), reports.end(), [&uuid](const ReportDisk& disk) {
    return disk.report.uuid == uuid;
  });
  if (it == reports.end()) return kReportNotFound;
  // The file goes first: a report whose file cannot be removed keeps its
  // record, so that nothing is left on disk that no listing shows.
  if (it->state == ReportState::kUploading) return kBusyError;
  if (!::DeleteFileW(it->path.c_str())) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
      PLOG_WITH(ERROR, error) << "DeleteFile " << Narrow(it->path) << ": in use";
      return kBusyError;
    }
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      PLOG_WITH(ERROR, error) << "DeleteFile " << Narrow(it->path);
      return kFileSystemError;
    }
    LOG(WARNING) << "report file " << Narrow(it->path) << " was already gone; record removed";
  }
  reports.erase(it);
  metadata->MarkDirty();
  RemoveAttachmentsByUUID(uuid);
  return Commit(metadata.get(), kNoError);
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RequestUpload(const base::UUID& uuid) {
  std::unique_ptr<Metadata> metadata;
  OperationStatus status = AcquireMetadataForChange(&metadata);
  if (status != kNoError) return status;
  ReportDisk* disk = nullptr;
  status = metadata->FindSingleReportAndMarkDirty(uuid, ReportState::kCompleted, &disk);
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
  std::unique_ptr<Metadata> metadata;
  // A file counts as unrecorded only against bookkeeping that read whole.
  if (AcquireMetadataForChange(&metadata) != kNoError) return 0;
  int removed = 0;

  for (const base::DirectoryEntry& entry : entries) {
    const int64_t modified = UnixTime(entry.info.last_write_time);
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

void SetMetadataWriteLimitForTesting(int64_t bytes) { g_metadata_write_limit = bytes; }

}  // namespace kestrel
