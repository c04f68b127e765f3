/*
 * Captures a client process: it suspends the client, takes a snapshot, writes a minidump into a
 * new database report, adds the attachments and commits the report as pending. The value returned
 * is the exit code meant for the client, and once an exception has been read, later failures do
 * not change it. The steps depend on their order, because IDs and annotations must be in the
 * snapshot before the minidump is built from it, and the pending callback needs a committed
 * report. A failing extra stream or attachment costs only itself, while a failure to snapshot,
 * create, write or commit ends the capture.
 */
#include "kestrel/handler/crash_report_exception_handler.h"

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/strings/string_util.h"
#include "kestrel/minidump/minidump_file_writer.h"
#include "kestrel/snapshot/win/process_snapshot_win.h"
#include "kestrel/util/settings.h"

namespace kestrel {
namespace {

constexpr char kEncounteredHistogram[] = "Kestrel.ExceptionEncountered";
// An exclusive upper bound. Bucket 0 is counted on entry and bucket 1 with the result, so the
// difference between them is the number of captures that did not reach an end.
constexpr int kEncounteredCount = 3;
constexpr size_t kAttachmentChunkSize = 4096;

// Collects a stream's pieces.
class StreamCopier final : public MinidumpUserExtensionStreamDataSource::Delegate {
 public:
  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Appends, because a source may hand over its data in several calls.
    data_.insert(data_.end(), bytes, bytes + size);
    return true;
  }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// A stream that cannot be read in full now would fail the whole dump later;
// it is left out instead, so that the report is still written.
std::unique_ptr<MinidumpUserExtensionStreamDataSource> CopyStream(
    MinidumpUserExtensionStreamDataSource* source) {
  // Taken before the read, so that the bytes delivered can be held against the size claimed: 64
  // claimed and 5 delivered is refused even if the read reports success.
  const size_t size = source->StreamDataSize();
  StreamCopier copier;
  if (!source->ReadStreamData(&copier) || copier.data().size() != size) {
    LOG(ERROR) << "user stream " << source->stream_type() << " unreadable, leaving it out";
    return nullptr;
  }
  return std::make_unique<BufferExtensionStreamDataSource>(source->stream_type(),
                                                           std::move(copier.data()));
}

// Each return path of the capture calls this once; a new early return must do so too, or the two
// histograms stop agreeing.
void RecordCaptureResult(CaptureResult result) {
  base::UmaHistogramEnumeration("Kestrel.ExceptionCaptureResult", static_cast<int>(result),
                                kCaptureResultCount);
  base::UmaHistogramEnumeration(kEncounteredHistogram, 1, kEncounteredCount);
}

}  // namespace

CrashReportExceptionHandler::CrashReportExceptionHandler(
    CrashReportDatabase* database, ReportPendingCallback report_pending,
    const std::map<std::string, std::string>* process_annotations,
    const std::vector<std::filesystem::path>* attachments,
    const UserStreamDataSources* user_stream_data_sources)
    : database_(database),
      report_pending_(std::move(report_pending)),
      process_annotations_(process_annotations),
      attachments_(attachments),
      user_stream_data_sources_(user_stream_data_sources) {}

unsigned int CrashReportExceptionHandler::ExceptionHandlerServerException(
    HANDLE process, WinVMAddress exception_information_address,
    WinVMAddress debug_critical_section_address) {
  base::UmaHistogramEnumeration(kEncounteredHistogram, 0, kEncounteredCount);

  // Must precede Initialize(), which is told that the process is suspended. As it is declared
  // before the snapshot, it is also destroyed after it.
  ScopedProcessSuspend suspend(process);
  ProcessSnapshotWin snapshot;
  if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended,
                           exception_information_address, debug_critical_section_address)) {
    RecordCaptureResult(CaptureResult::kSnapshotFailed);
    return kTerminationCodeSnapshotFailed;
  }
  if (const size_t left_out = snapshot.ThreadsWithoutContext().size()) {
    LOG(WARNING) << left_out << " threads left out of the dump: no registers in time";
  }

  // A request that names no exception still gets its dump; a crashed client
  // without one must not end with a code that reads as success.
  unsigned int exit_code = kTerminationCodeSnapshotFailed;
  if (const ExceptionSnapshot* exception = snapshot.Exception()) {
    // An access violation, for example, makes this 0xC0000005.
    exit_code = exception->Exception();
    // The sparse histogram takes a signed sample, so 0xC0000005 is recorded as -1073741819.
    base::UmaHistogramSparse("Kestrel.ExceptionCode.Win", static_cast<int32_t>(exit_code));
  }

  KestrelInfoClientOptions client_options;
  snapshot.GetKestrelOptions(&client_options);
  // Checked before a report is created, so nothing has to be cleaned up. Only an explicit
  // "disabled" stops here; an unset option goes on to the dump.
  if (client_options.kestrel_handler_behavior == TriState::kDisabled) {
    RecordCaptureResult(CaptureResult::kSuccess);
    return exit_code;
  }

  // Without settings or a readable ID the report goes on with no client ID.
  if (Settings* settings = database_->GetSettings()) {
    base::UUID client_id;
    if (settings->GetClientID(&client_id)) snapshot.SetClientID(client_id);
  }
  snapshot.SetAnnotationsSimpleMap(*process_annotations_);

  std::unique_ptr<NewReport> new_report;
  if (database_->PrepareNewCrashReport(&new_report) != CrashReportDatabase::kNoError) {
    LOG(ERROR) << "PrepareNewCrashReport failed";
    RecordCaptureResult(CaptureResult::kPrepareNewCrashReportFailed);
    return exit_code;
  }
  // The ID exists only once the report does, and the dump must carry the same one as the database.
  snapshot.SetReportID(new_report->ReportID());

  MinidumpFileWriter minidump;
  minidump.InitializeFromSnapshot(&snapshot);
  for (const std::unique_ptr<UserStreamDataSource>& source : *user_stream_data_sources_) {
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> data =
        source->ProduceStreamData(&snapshot);
    // The copy owns its bytes, so the assignment may destroy the source's original stream. Null
    // from the source means it has nothing to add.
    if (data) data = CopyStream(data.get());
    // A second stream of a type already added ends up here; the first one stays.
    if (data && !minidump.AddUserExtensionStream(std::move(data))) {
      LOG(ERROR) << "AddUserExtensionStream failed";
    }
  }
  if (!minidump.WriteEverything(new_report->Writer())) {
    LOG(ERROR) << "WriteEverything failed";
    RecordCaptureResult(CaptureResult::kMinidumpWriteFailed);
    return exit_code;  // the new report deletes its files
  }

  // Comes after the dump, so that a bad attachment cannot cost it, and before the commit, which
  // takes the report away.
  CopyAttachments(new_report.get());

  base::UUID uuid;
  if (database_->FinishedWritingCrashReport(std::move(new_report), &uuid) !=
      CrashReportDatabase::kNoError) {
    LOG(ERROR) << "FinishedWritingCrashReport failed";
    RecordCaptureResult(CaptureResult::kFinishedWritingCrashReportFailed);
    return exit_code;
  }
  // The receiver may look the UUID up at once, so the report has to be committed by now.
  if (report_pending_) report_pending_(uuid);
  RecordCaptureResult(CaptureResult::kSuccess);
  return exit_code;
}

void CrashReportExceptionHandler::CopyAttachments(NewReport* report) const {
  for (const std::filesystem::path& path : *attachments_) {
    const std::string path_text = base::WideToUTF8(path.native());
    FileReader reader;
    if (!reader.Open(path)) {
      LOG(ERROR) << "attachment " << path_text << " couldn't be opened, skipping";
      continue;
    }
    // Only the file name is passed on, without its directory.
    FileWriter* writer = report->AddAttachment(base::WideToUTF8(path.filename().native()));
    if (!writer) {
      LOG(ERROR) << "attachment " << path_text << " couldn't be created, skipping";
      continue;
    }
    // A copy that stops part-way still goes with the report; the log says so.
    char buffer[kAttachmentChunkSize];
    FileOperationResult read;
    while ((read = reader.Read(buffer, sizeof(buffer))) > 0) {
      if (!writer->Write(buffer, static_cast<size_t>(read))) break;
    }
    // 0 means the end of the file was reached. A negative value is a failed read, and a positive
    // one is left over when a write failed and broke the loop.
    if (read != 0) LOG(ERROR) << "attachment " << path_text << " copied only in part";
  }
}

}  // namespace kestrel
