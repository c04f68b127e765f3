/*
 * Holds the two report handles whose destructors settle what was left undone, and the base-class
 * calls that end an upload. A NewReport creates its minidump in Initialize, adds files in
 * AddAttachment and queues a removal for each file it creates; whatever is still queued at
 * destruction is deleted. An UploadReport keeps a pointer to its database until an outcome is
 * recorded, and a pointer still set at destruction means a failed attempt.
 */
#include "kestrel/util/crash_report_database.h"

#include <optional>

#include "base/files/file_util_win.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/util/report_metadata.h"

namespace kestrel {
namespace {

// The name becomes a path component, so separators and colons must not pass; non-ASCII bytes of
// UTF-8 are refused too.
bool IsValidAttachmentName(const std::string& name) {
  // "." and ".." pass the character rule but name directories, not files.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

NewReport::PendingRemoval::~PendingRemoval() {
  if (path_.empty()) return;
  if (!::DeleteFileW(path_.c_str())) {
    PLOG(ERROR) << "DeleteFile " << base::WideToUTF8(path_.native());
  }
}

NewReport::NewReport(CrashReportDatabase* database, const base::UUID& uuid)
    : uuid_(uuid), database_(database) {}

NewReport::~NewReport() {
  // Open writers would keep the pending removals from deleting their files.
  writer_.reset();
  attachment_writers_.clear();
  while (!removals_.empty()) removals_.pop_back();
}

bool NewReport::Initialize(const std::filesystem::path& reports_dir) {
  const std::filesystem::path path = reports_dir / base::UTF8ToWide(ReportFileName(uuid_));
  auto writer = std::make_unique<FileWriter>();
  if (!writer->Open(path, FileWriteMode::kCreateOrFail)) return false;
  writer_ = std::move(writer);
  // Queued only after Open succeeded: kCreateOrFail refuses a file that is already there, and
  // queueing that one would delete somebody else's file.
  removals_.emplace_back(path);
  return true;
}

FileWriter* NewReport::AddAttachment(const std::string& name) {
  if (!IsValidAttachmentName(name)) {
    LOG(ERROR) << "invalid name for attachment " << name;
    return nullptr;
  }
  const std::filesystem::path directory =
      database_->DatabasePath() / L"attachments" / uuid_.ToWString();
  if (!::CreateDirectoryW(directory.c_str(), nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      PLOG_WITH(ERROR, error) << "CreateDirectory " << base::WideToUTF8(directory.native());
      return nullptr;
    }
    // The directory exists from the second attachment on, so this is a normal case; the check
    // refuses a plain file or a reparse point, which could lead writes elsewhere.
    const std::optional<base::PathInfo> info = base::QueryPath(directory.native());
    if (!info || !info->is_directory() || info->is_reparse_point()) {
      LOG(ERROR) << base::WideToUTF8(directory.native()) << " not a directory";
      return nullptr;
    }
  }
  const std::filesystem::path path = directory / base::UTF8ToWide(name);
  auto writer = std::make_unique<FileWriter>();
  if (!writer->Open(path, FileWriteMode::kCreateOrFail)) return nullptr;
  removals_.emplace_back(path);
  attachment_writers_.push_back(std::move(writer));
  return attachment_writers_.back().get();
}

UploadReport::UploadReport(const Report& report) : Report(report) {}

UploadReport::~UploadReport() {
  if (database_) database_->RecordUploadAttempt(this, false, std::string());
}

CrashReportDatabase::~CrashReportDatabase() = default;

CrashReportDatabase::OperationStatus CrashReportDatabase::RecordUploadComplete(
    std::unique_ptr<const UploadReport> report, const std::string& id) {
  UploadReport* upload_report = const_cast<UploadReport*>(report.get());
  // Cleared first because the report is destroyed when this function returns, and its destructor
  // would otherwise record a second, failed attempt.
  upload_report->database_ = nullptr;
  return RecordUploadAttempt(upload_report, true, id);
}

void CrashReportDatabase::DropUploadReport(std::unique_ptr<const UploadReport> report) {
  if (report) const_cast<UploadReport*>(report.get())->database_ = nullptr;
}

}  // namespace kestrel
