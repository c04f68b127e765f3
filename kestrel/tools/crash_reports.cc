// crash_reports: the tool people use on a crash report database.
//   crash_reports.exe --database=PATH [--json] list
//   crash_reports.exe --database=PATH [--json] show UUID
//   crash_reports.exe --database=PATH upload|skip|delete UUID
//   crash_reports.exe --database=PATH [--json] prune
// Exit code 0 on success, 1 on any error (reported on standard error).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/uuid.h"
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/tools/json_text.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/prune_crash_reports.h"

namespace kestrel {
namespace {

constexpr char kUsage[] =
    "Usage: crash_reports --database=PATH [--json] list | show UUID | upload UUID | skip UUID |\n"
    "                     delete UUID | prune\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "crash_reports: %s\n", message.c_str());
  return 1;
}

std::string StatusText(CrashReportDatabase::OperationStatus status) {
  switch (status) {
    case CrashReportDatabase::kNoError:
      return "no error";
    case CrashReportDatabase::kReportNotFound:
      return "no such report";
    case CrashReportDatabase::kFileSystemError:
      return "file system error";
    case CrashReportDatabase::kDatabaseError:
      return "database error";
    case CrashReportDatabase::kBusyError:
      return "the database is busy";
    case CrashReportDatabase::kCannotRequestUpload:
      return "this report cannot be uploaded again";
  }
  return "unknown error";
}

std::string TimeText(time_t time) {
  if (time == 0) return "never";
  char text[32];
  std::tm utc;
  gmtime_s(&utc, &time);
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string ReportJson(const Report& report, bool pending) {
  return base::StringPrintf(
      "{\"uuid\": %s, \"state\": %s, \"uploaded\": %s, \"upload_id\": %s, \"size\": %llu, "
      "\"creation_time\": %lld, \"last_upload_attempt_time\": %lld, \"upload_attempts\": %d, "
      "\"upload_explicitly_requested\": %s, \"file\": %s}",
      JsonQuote(report.uuid.ToString()).c_str(), pending ? "\"pending\"" : "\"completed\"",
      report.uploaded ? "true" : "false", JsonQuote(report.id).c_str(),
      static_cast<unsigned long long>(report.total_size),
      static_cast<long long>(report.creation_time),
      static_cast<long long>(report.last_upload_attempt_time), report.upload_attempts,
      report.upload_explicitly_requested ? "true" : "false",
      JsonQuote(base::WideToUTF8(report.file_path.native())).c_str());
}

std::string ReportText(const Report& report, bool pending) {
  std::string text = report.uuid.ToString() + "  " + (pending ? "pending" : "completed");
  if (report.uploaded) text += " (uploaded as " + report.id + ")";
  text += base::StringPrintf(
      "  %llu bytes  created %s  last upload attempt %s (%d)",
      static_cast<unsigned long long>(report.total_size), TimeText(report.creation_time).c_str(),
      TimeText(report.last_upload_attempt_time).c_str(), report.upload_attempts);
  return text;
}

int List(CrashReportDatabase* database, bool json) {
  std::vector<Report> pending, completed;
  CrashReportDatabase::OperationStatus status = database->GetPendingReports(&pending);
  if (status == CrashReportDatabase::kNoError) status = database->GetCompletedReports(&completed);
  if (status != CrashReportDatabase::kNoError) return Fail(StatusText(status));
  std::string out = json ? "{\"reports\": [" : "";
  bool first = true;
  for (const auto* list : {&pending, &completed}) {
    for (const Report& report : *list) {
      const bool is_pending = list == &pending;
      if (json) {
        out += (first ? "\n  " : ",\n  ") + ReportJson(report, is_pending);
      } else {
        out += ReportText(report, is_pending) + "\n";
      }
      first = false;
    }
  }
  if (json) out += first ? "]}\n" : "\n]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int Show(CrashReportDatabase* database, const base::UUID& uuid, bool json) {
  Report report;
  const CrashReportDatabase::OperationStatus status = database->LookUpCrashReport(uuid, &report);
  if (status != CrashReportDatabase::kNoError) return Fail(StatusText(status));
  std::vector<Report> pending;
  database->GetPendingReports(&pending);
  bool is_pending = false;
  for (const Report& candidate : pending) is_pending |= candidate.uuid == uuid;

  FileReader file;
  ProcessSnapshotMinidump snapshot;
  const bool readable = file.Open(report.file_path) && snapshot.Initialize(&file);
  const ExceptionSnapshot* exception = readable ? snapshot.Exception() : nullptr;
  if (json) {
    std::string out = "{\"report\": " + ReportJson(report, is_pending) +
                      ", \"minidump_readable\": " + (readable ? "true" : "false");
    if (exception) {
      out += base::StringPrintf(
          ", \"crashing_thread\": %llu, \"exception_code\": %s, \"exception_address\": %s",
          static_cast<unsigned long long>(exception->ThreadID()),
          JsonQuote(base::StringPrintf("0x%08x", exception->Exception())).c_str(),
          JsonQuote(base::StringPrintf(
                        "0x%llx", static_cast<unsigned long long>(exception->ExceptionAddress())))
              .c_str());
    }
    if (readable) {
      out += ", \"modules\": [";
      bool first = true;
      for (const ModuleSnapshot* module : snapshot.Modules()) {
        out += (first ? "" : ", ") + JsonQuote(module->Name());
        first = false;
      }
      out += "]";
    }
    std::fputs((out + "}\n").c_str(), stdout);
    return 0;
  }
  std::string out = ReportText(report, is_pending) + "\n";
  if (!readable) {
    out += "minidump: not readable\n";
  } else {
    if (exception) {
      out += base::StringPrintf("crashing thread %llu, exception 0x%08x at 0x%llx\n",
                                static_cast<unsigned long long>(exception->ThreadID()),
                                exception->Exception(),
                                static_cast<unsigned long long>(exception->ExceptionAddress()));
    }
    out += base::StringPrintf("%zu modules\n", snapshot.Modules().size());
    for (const auto& [key, value] : snapshot.AnnotationsSimpleMap()) {
      out += "annotation " + key + "=" + value + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int Run(int argc, wchar_t** argv) {
  std::wstring database_path;
  bool json = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument.rfind(L"--database=", 0) == 0) {
      database_path = argument.substr(11);
    } else if (argument == L"--json") {
      json = true;
    } else if (argument.rfind(L"--", 0) == 0) {
      return Fail("unknown option " + base::WideToUTF8(argument) + "\n" + kUsage);
    } else {
      operands.push_back(base::WideToUTF8(argument));
    }
  }
  if (database_path.empty() || operands.empty()) return Fail(std::string("\n") + kUsage);
  const std::string& command = operands[0];
  const bool takes_uuid =
      command == "show" || command == "upload" || command == "skip" || command == "delete";
  if (!takes_uuid && command != "list" && command != "prune") {
    return Fail("unknown command " + command + "\n" + kUsage);
  }
  if (operands.size() != (takes_uuid ? 2u : 1u)) return Fail(std::string("\n") + kUsage);
  base::UUID uuid;
  if (takes_uuid && !uuid.InitializeFromString(operands[1])) {
    return Fail("not a report id: " + operands[1]);
  }

  auto database = CrashReportDatabase::InitializeWithoutCreating(database_path);
  if (!database) return Fail("no report database at " + base::WideToUTF8(database_path));

  if (command == "list") return List(database.get(), json);
  if (command == "show") return Show(database.get(), uuid, json);
  if (command == "prune") {
    const size_t removed =
        PruneCrashReportDatabase(database.get(), PruneCondition::GetDefault().get());
    std::printf(json ? "{\"removed\": %zu}\n" : "%zu reports removed\n", removed);
    return 0;
  }
  CrashReportDatabase::OperationStatus status;
  if (command == "upload") {
    status = database->RequestUpload(uuid);
  } else if (command == "skip") {
    status = database->SkipReportUpload(uuid, Metrics::CrashSkippedReason::kUploadsDisabled);
  } else {
    status = database->DeleteReport(uuid);
  }
  if (status != CrashReportDatabase::kNoError) return Fail(StatusText(status));
  return 0;
}

}  // namespace
}  // namespace kestrel

int wmain(int argc, wchar_t** argv) { return kestrel::Run(argc, argv); }
