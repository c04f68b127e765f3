// A second process for the report database tests. Modes:
//   stress DB START_EVENT COUNT OUT   create, finish, upload, skip and delete
//                                     reports in a loop; OUT lists the kept
//                                     ones as "uuid state" lines
//   abandon DB UUID                   take a report for upload and die
//   client-id SETTINGS START_EVENT {init|get} OUT
//                                     read (and so repair) a settings file
//   scenario DB OUT                   the steps the Python reader checks;
//                                     copies "metadata" to OUT.N after step N
//   make DB COUNT OUT                 COUNT pending reports; OUT lists them
//   cut DB BYTES                      add a report, ending the process once
//                                     BYTES of metadata have been written
//   hold-upload DB UUID SECONDS READY take a report for upload, write READY,
//                                     hold it that long and die
//   hold-lock DB SECONDS READY        hold the metadata lock that long
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings/string_util.h"
#include "base/uuid.h"
#include "base/win/scoped_handle.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/settings.h"

namespace {

using kestrel::CrashReportDatabase;

// The returned 1 becomes the process's exit code, so a parent learns from it only that a step
// failed; which one, with its status or loop index, goes to stderr.
int Fail(const char* what, int status = 0) {
  std::fprintf(stderr, "child: %s failed (%d)\n", what, status);
  return 1;
}

// "-" starts at once.
bool WaitForStart(const std::wstring& name) {
  if (name == L"-") return true;
  // OpenEventW never creates the event, so the parent must have made it before it starts the
  // child; a name that does not exist fails at once.
  base::win::ScopedHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  // The wait is bounded at thirty seconds, so a child whose event is never fired ends with a
  // failure and does not hang.
  return event.is_valid() && ::WaitForSingleObject(event.Get(), 30000) == WAIT_OBJECT_0;
}

// The steps go in a fixed order: prepare, contents, optional attachment, finish. The first that
// fails returns false, and the unique_ptr then destroys the unfinished report. UUID is handed only
// to the finishing call, so callers read it only after true.
bool NewReport(CrashReportDatabase* database, const std::string& contents, bool with_attachment,
               base::UUID* uuid) {
  std::unique_ptr<kestrel::NewReport> report;
  if (database->PrepareNewCrashReport(&report) != CrashReportDatabase::kNoError) return false;
  if (!report->Writer()->Write(contents.data(), contents.size())) return false;
  if (with_attachment) {
    kestrel::FileWriter* attachment = report->AddAttachment("log.txt");
    if (!attachment || !attachment->Write("log", 3)) return false;
  }
  // The report moves into the database call, so nothing may be written to it from here on.
  return database->FinishedWritingCrashReport(std::move(report), uuid) ==
         CrashReportDatabase::kNoError;
}

int Stress(const std::wstring& path, const std::wstring& start, int count,
           const std::wstring& out_path) {
  auto database = CrashReportDatabase::Initialize(path);
  if (!database) return Fail("Initialize");
  // The database is opened before the wait, so children released together overlap in the loop
  // below and not just in their start-up.
  if (!WaitForStart(start)) return Fail("start signal");
  std::ofstream out(std::filesystem::path(out_path), std::ios::binary | std::ios::trunc);
  for (int i = 0; i < count; ++i) {
    base::UUID uuid;
    // Contents grow by one byte a pass, and passes 0, 3, 6 and so on add an attachment. Since 3
    // and 4 share no factor, twelve passes bring each of the four outcomes below together with and
    // without an attachment.
    if (!NewReport(database.get(), std::string(static_cast<size_t>(i) + 1, 'd'), i % 3 == 0,
                   &uuid)) {
      return Fail("new report", i);
    }
    // The list is not looked at; what counts is that reading succeeds while other processes may be
    // changing the same database.
    std::vector<kestrel::Report> pending;
    if (database->GetPendingReports(&pending) != CrashReportDatabase::kNoError) {
      return Fail("GetPendingReports");
    }
    // With COUNT 10, passes 0, 4 and 8 stay pending, 1, 5 and 9 are uploaded, 2 and 6 are skipped,
    // and 3 and 7 are deleted, so OUT gets eight lines.
    switch (i % 4) {
      case 0:
        out << uuid.ToString() << " pending\n";
        break;
      case 1: {
        std::unique_ptr<const kestrel::UploadReport> upload;
        int status = database->GetReportForUploading(uuid, &upload, false);
        if (status != CrashReportDatabase::kNoError) return Fail("GetReportForUploading", status);
        // Moving the upload in ends it with a result. If it were dropped instead, the report would
        // go back to pending with an attempt counted, as step 7 of Scenario shows.
        status = database->RecordUploadComplete(std::move(upload), "id-" + uuid.ToString());
        if (status != CrashReportDatabase::kNoError) return Fail("RecordUploadComplete", status);
        out << uuid.ToString() << " uploaded\n";
        break;
      }
      case 2: {
        const int status = database->SkipReportUpload(
            uuid, kestrel::Metrics::CrashSkippedReason::kUploadsDisabled);
        if (status != CrashReportDatabase::kNoError) return Fail("SkipReportUpload", status);
        out << uuid.ToString() << " skipped\n";
        break;
      }
      case 3: {
        // A deleted report gets no line, so OUT names just the reports that must still be found
        // afterwards.
        const int status = database->DeleteReport(uuid);
        if (status != CrashReportDatabase::kNoError) return Fail("DeleteReport", status);
        break;
      }
    }
  }
  // A stream stays failed after a failed write, so one check here covers the passes before it.
  return out.good() ? 0 : Fail("writing the list");
}

int ClientId(const std::wstring& path, const std::wstring& start, const std::wstring& mode,
             const std::wstring& out_path) {
  kestrel::Settings settings(path);
  if (!WaitForStart(start)) return Fail("start signal");
  // With "init" the file goes through Initialize first; with "get" the read in GetClientID is the
  // first to meet whatever the file holds.
  if (mode == L"init" && !settings.Initialize()) return Fail("Initialize");
  base::UUID id;
  if (!settings.GetClientID(&id)) return Fail("GetClientID");
  std::ofstream(std::filesystem::path(out_path), std::ios::binary | std::ios::trunc)
      << id.ToString();
  return 0;
}

int Scenario(const std::wstring& path, const std::wstring& out) {
  auto database = CrashReportDatabase::Initialize(path);
  if (!database) return Fail("Initialize");
  int step = 0;
  // STEP is raised before it is used, so the first copy is OUT.1. Callers put the snapshot after
  // || so that it is taken only when the operation worked, which keeps numbers and steps in line.
  auto snapshot = [&] {
    const std::wstring target = out + L"." + std::to_wstring(++step);
    // FALSE lets the copy replace a file left by an earlier run.
    return ::CopyFileW((path + L"\\metadata").c_str(), target.c_str(), FALSE) != 0;
  };
  base::UUID a, b;
  std::unique_ptr<const kestrel::UploadReport> upload;
  // 1: A pending.  2: B pending too.  3: B uploading.  4: B uploaded with an id.
  // 5: A skipped.  6: A requested again.  7: A's upload dropped: pending, one
  // attempt.  8: B deleted.  9: A deleted: an empty database.
  if (!NewReport(database.get(), "dump-a", false, &a) || !snapshot()) return Fail("step 1");
  if (!NewReport(database.get(), "dump-b", true, &b) || !snapshot()) return Fail("step 2");
  // The status is tested as a plain number here and below, so kNoError has to be 0. UPLOAD stays
  // alive across the snapshot, which is what makes OUT.3 show B as uploading.
  if (database->GetReportForUploading(b, &upload, false) || !snapshot()) return Fail("step 3");
  if (database->RecordUploadComplete(std::move(upload), "server-id-b") || !snapshot()) {
    return Fail("step 4");
  }
  if (database->SkipReportUpload(a, kestrel::Metrics::CrashSkippedReason::kUploadFailed) ||
      !snapshot()) {
    return Fail("step 5");
  }
  if (database->RequestUpload(a) || !snapshot()) return Fail("step 6");
  if (database->GetReportForUploading(a, &upload, false)) return Fail("step 7");
  // Destroying the unrecorded upload is the step itself, so the snapshot must come after it; taken
  // earlier it would show A still uploading.
  upload.reset();
  if (!snapshot()) return Fail("step 7");
  if (database->DeleteReport(b) || !snapshot()) return Fail("step 8");
  if (database->DeleteReport(a) || !snapshot()) return Fail("step 9");
  // Written only after all nine steps have worked: A's uuid on the first line, B's on the second.
  std::ofstream(std::filesystem::path(out + L".ids"), std::ios::binary | std::ios::trunc)
      << a.ToString() << "\n"
      << b.ToString() << "\n";
  return 0;
}

int Make(const std::wstring& path, int count, const std::wstring& out_path) {
  auto database = CrashReportDatabase::Initialize(path);
  if (!database) return Fail("Initialize");
  std::ofstream out(std::filesystem::path(out_path), std::ios::binary | std::ios::trunc);
  for (int i = 0; i < count; ++i) {
    base::UUID uuid;
    // Only the first report has an attachment. The contents run "MDMP report 0", "MDMP report 1"
    // and so on, so each can be told from the others.
    if (!NewReport(database.get(), "MDMP report " + std::to_string(i), i == 0, &uuid)) {
      return Fail("new report", i);
    }
    out << uuid.ToString() << "\n";
  }
  return out.good() ? 0 : Fail("writing the list");
}

int Cut(const std::wstring& path, long long bytes) {
  auto database = CrashReportDatabase::InitializeWithoutCreating(path);
  if (!database) return Fail("Initialize");
  // Set after the database is open, so that the limit falls on the new report's writes and not on
  // the opening.
  kestrel::SetMetadataWriteLimitForTesting(bytes);
  base::UUID uuid;
  // Coming back from this call at all means the limit did not end the process, as when BYTES is
  // more than the report needs.
  return NewReport(database.get(), "MDMP cut short", false, &uuid) ? 0 : Fail("new report");
}

// "-" marks nothing.
bool MarkReady(const std::wstring& ready) {
  if (ready == L"-") return true;
  // The temporary stream is closed by the end of this statement, so the text is in the file before
  // the caller starts to sleep.
  return static_cast<bool>(std::ofstream(std::filesystem::path(ready), std::ios::binary)
                           << "ready");
}

int HoldUpload(const std::wstring& path, const std::wstring& uuid_text, int seconds,
               const std::wstring& ready) {
  auto database = CrashReportDatabase::InitializeWithoutCreating(path);
  base::UUID uuid;
  if (!database || !uuid.InitializeFromString(std::wstring_view(uuid_text))) return Fail("setup");
  std::unique_ptr<const kestrel::UploadReport> upload;
  const int status = database->GetReportForUploading(uuid, &upload, false);
  if (status != CrashReportDatabase::kNoError) return Fail("GetReportForUploading", status);
  // Marked only once the upload is held, so a parent that finds the file knows the report is
  // taken.
  if (!MarkReady(ready)) return Fail("ready");
  ::Sleep(static_cast<DWORD>(seconds) * 1000);
  // Dies the way a crashed uploader does: nothing recorded, nothing unwound.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  // Reached only if TerminateProcess fails.
  return 1;
}

int HoldLock(const std::wstring& path, int seconds, const std::wstring& ready) {
  // The sharing flags let other processes open the file meanwhile, so they run into the lock and
  // not into a sharing violation.
  base::win::ScopedHandle file(::CreateFileW((path + L"\\metadata").c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, 0, nullptr));
  OVERLAPPED overlapped = {};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits for other holders to let go. The range starts at
  // offset 0, from the zeroed OVERLAPPED, and its length of two MAXDWORD halves takes in the whole
  // file.
  if (!file.is_valid() ||
      !::LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &overlapped)) {
    return Fail("lock");
  }
  if (!MarkReady(ready)) return Fail("ready");
  ::Sleep(static_cast<DWORD>(seconds) * 1000);
  // Returning closes the handle, and the lock goes with it.
  return 0;
}

}  // namespace

// argc counts the program and the mode too, so "stress" with its four operands needs 6. A wrong
// count ends at the usage failure just as an unknown mode does.
int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"stress" && argc == 6) return Stress(argv[2], argv[3], _wtoi(argv[4]), argv[5]);
  // The same path as hold-upload, with no time held and no ready file.
  if (mode == L"abandon" && argc == 4) return HoldUpload(argv[2], argv[3], 0, L"-");
  if (mode == L"client-id" && argc == 6) return ClientId(argv[2], argv[3], argv[4], argv[5]);
  if (mode == L"scenario" && argc == 4) return Scenario(argv[2], argv[3]);
  if (mode == L"make" && argc == 5) return Make(argv[2], _wtoi(argv[3]), argv[4]);
  if (mode == L"cut" && argc == 4) return Cut(argv[2], _wtoi64(argv[3]));
  if (mode == L"hold-upload" && argc == 6) {
    return HoldUpload(argv[2], argv[3], _wtoi(argv[4]), argv[5]);
  }
  if (mode == L"hold-lock" && argc == 5) return HoldLock(argv[2], _wtoi(argv[3]), argv[4]);
  return Fail("usage");
}
