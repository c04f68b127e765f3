// crash_reports: the tool people use on a crash report database.
//   crash_reports.exe --database=PATH [--json] list
//   crash_reports.exe --database=PATH [--json] show UUID
//   crash_reports.exe --database=PATH upload|skip|delete UUID
//   crash_reports.exe --database=PATH [--json] prune
//   crash_reports.exe --database=PATH [--json] repair
//   crash_reports.exe --database=PATH [--json] settings [--uploads=on|off]
//   crash_reports.exe --help
// Exit code 0 on success, 1 on any error (reported on standard error), 2 when
// "list" found damaged bookkeeping (it lists what it could read and names the
// damage; "repair" rebuilds the records from the report files).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/uuid.h"
#include "kestrel/snapshot/minidump/minidump_report_id.h"
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/snapshot/stack_walk/module_image_files.h"
#include "kestrel/snapshot/stack_walk/thread_stacks.h"
#include "kestrel/tools/crash_text.h"
#include "kestrel/tools/json_text.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/prune_crash_reports.h"
#include "kestrel/util/settings.h"
#include "kestrel/util/upload_retry.h"

namespace kestrel {
namespace {

// Runs one command on an existing crash report database and prints the result as text or, for the
// commands that support it, as JSON. Run checks the whole command line before it opens the
// database, then calls the function for the command or does the short ones itself. Database calls
// answer with a status, which StatusText puts into words and Fail turns into a line on standard
// error and exit code 1. ReportJson and ReportText render the same Report and StateView, so a new
// field usually belongs in both.
constexpr char kUsage[] =
    "Usage: crash_reports --database=PATH [--json] list | show UUID | upload UUID | skip UUID |\n"
    "                     delete UUID | prune | repair | settings [--uploads=on|off]\n"
    "       crash_reports --help\n"
    "  list      the reports in every state, and any damage to the bookkeeping\n"
    "  show      one report: product, exception, the crashing thread's stack, modules\n"
    "  upload    ask for a report to be uploaded (again); skip: never upload it\n"
    "  delete    remove a report and its files; prune: remove what is old or too much\n"
    "  repair    rebuild damaged bookkeeping from the report files\n"
    "  settings  the client id, upload consent and last upload attempt; --uploads\n"
    "            changes the consent\n"
    "  --json    machine-readable output\n";

// A person waits this long for another process's hold on the database.
constexpr DWORD kLockTimeoutMs = 3000;
constexpr int kExitDamaged = 2;

// Returns the exit code, so that a caller can report and leave in one statement: return Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "crash_reports: %s\n", message.c_str());
  return 1;
}

std::string StatusText(CrashReportDatabase::OperationStatus status) {
  // There is no default label, so the compiler can warn when a new status has no text here. The
  // return after the switch serves values outside the enumeration.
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
      return "the report is busy (being uploaded, or open elsewhere); nothing was changed";
    case CrashReportDatabase::kCannotRequestUpload:
      return "this report cannot be uploaded again";
    case CrashReportDatabase::kDatabaseDamaged:
      return "the database is damaged; nothing was changed (\"repair\" rebuilds it)";
    case CrashReportDatabase::kDatabaseLocked:
      return "another process holds the database; try again later";
  }
  return "unknown error";
}

std::string TimeText(time_t time) {
  // Zero stands for a time that was never set and must not show up as a date in 1970.
  if (time == 0) return "never";
  char text[32];
  std::tm utc;
  gmtime_s(&utc, &time);
  // The result has 23 characters, as in "2024-01-31 12:00:00 UTC", so it fits the buffer.
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// The state as listings show it, with the next upload attempt of a pending
// report and who holds one being uploaded.
struct StateView {
  std::string name;
  // The raw number of the state, printed only when the name is "unknown".
  int32_t value = 0;
  std::optional<time_t> next_attempt;  // pending only; 0: the next sweep
  bool uploader_alive = false;
  uint32_t uploader_process_id = 0;
};

StateView ViewOf(const ReportListing& listing) {
  StateView view;
  view.name = ReportStateName(listing.state);
  view.value = static_cast<int32_t>(listing.state);
  if (listing.state == ReportState::kPending) {
    // This stays empty when no further attempt is planned, which is different from 0. ReportText
    // shows the three cases as "none (gave up)", "at the next sweep" and a time.
    view.next_attempt = NextUploadAttemptTime(listing.report, UploadRetrySchedule());
  }
  view.uploader_alive = listing.uploader_alive;
  view.uploader_process_id = listing.uploader_process_id;
  return view;
}

std::string ReportJson(const Report& report, const StateView& state) {
  // Members that depend on the state collect here, each with its own leading comma, and go in just
  // before the closing brace. The object is therefore valid when there are none.
  std::string extra;
  // States are told apart by name here and in ReportText, so these words must match what
  // ReportStateName returns.
  if (state.name == "unknown") extra += base::StringPrintf(", \"state_value\": %d", state.value);
  if (state.name == "pending") {
    extra += state.next_attempt ? base::StringPrintf(", \"next_upload_attempt_time\": %lld",
                                                     static_cast<long long>(*state.next_attempt))
                                : std::string(", \"next_upload_attempt_time\": null");
  }
  if (state.name == "uploading") {
    extra += base::StringPrintf(", \"uploader\": {\"alive\": %s, \"process_id\": %lu}",
                                state.uploader_alive ? "true" : "false",
                                static_cast<unsigned long>(state.uploader_process_id));
  }
  // JsonQuote supplies the quotation marks itself, which is why the string fields have a bare %s.
  // The arguments must stay in the order of the format.
  return base::StringPrintf(
      "{\"uuid\": %s, \"state\": %s, \"uploaded\": %s, \"upload_id\": %s, \"size\": %llu, "
      "\"creation_time\": %lld, \"last_upload_attempt_time\": %lld, \"upload_attempts\": %d, "
      "\"upload_explicitly_requested\": %s, \"file\": %s%s}",
      JsonQuote(report.uuid.ToString()).c_str(), JsonQuote(state.name).c_str(),
      report.uploaded ? "true" : "false", JsonQuote(report.id).c_str(),
      static_cast<unsigned long long>(report.total_size),
      static_cast<long long>(report.creation_time),
      static_cast<long long>(report.last_upload_attempt_time), report.upload_attempts,
      report.upload_explicitly_requested ? "true" : "false",
      JsonQuote(base::WideToUTF8(report.file_path.native())).c_str(), extra.c_str());
}

std::string ReportText(const Report& report, const StateView& state) {
  std::string text = report.uuid.ToString() + "  " + state.name;
  if (state.name == "unknown") text += base::StringPrintf(" (state value %d)", state.value);
  if (state.name == "uploading") {
    text += state.uploader_alive
                ? base::StringPrintf(" (by process %lu)",
                                     static_cast<unsigned long>(state.uploader_process_id))
                : std::string(" (its uploader has ended)");
  }
  if (report.uploaded) text += " (uploaded as " + report.id + ")";
  // The number in parentheses is the count of upload attempts.
  text += base::StringPrintf(
      "  %llu bytes  created %s  last upload attempt %s (%d)",
      static_cast<unsigned long long>(report.total_size), TimeText(report.creation_time).c_str(),
      TimeText(report.last_upload_attempt_time).c_str(), report.upload_attempts);
  if (state.name == "pending") {
    text += "  next attempt " + (!state.next_attempt        ? std::string("none (gave up)")
                                 : *state.next_attempt == 0 ? std::string("at the next sweep")
                                                            : TimeText(*state.next_attempt));
  }
  return text;
}

// Returns a fragment, not an object: it starts with a comma and leaves the outer brace open, so it
// must follow another member, and the caller closes the object.
std::string DamageJson(const MetadataHealth& health) {
  std::string out = ", \"database_damaged\": ";
  out += health.damaged() ? "true" : "false";
  if (!health.error.empty()) out += ", \"damage\": " + JsonQuote(health.error);
  out += ", \"damaged_records\": [";
  bool first = true;
  for (const DamagedRecord& record : health.damaged_records) {
    out += base::StringPrintf(
        "%s{\"record\": %zu, \"uuid\": %s, \"reason\": %s}", first ? "" : ", ", record.index,
        record.has_fields ? JsonQuote(record.fields.uuid.ToString()).c_str() : "null",
        JsonQuote(record.reason).c_str());
    first = false;
  }
  return out + "]";
}

// Gives an empty string when there is neither a general error nor a damaged record.
std::string DamageText(const MetadataHealth& health) {
  std::string out;
  if (!health.error.empty()) out += "database damaged: " + health.error + "\n";
  for (const DamagedRecord& record : health.damaged_records) {
    out += base::StringPrintf(
        "damaged record %zu (%s): %s\n", record.index,
        record.has_fields ? record.fields.uuid.ToString().c_str() : "uuid unreadable",
        record.reason.c_str());
  }
  return out;
}

int List(CrashReportDatabase* database, bool json) {
  std::vector<ReportListing> listings;
  MetadataHealth health;
  const CrashReportDatabase::OperationStatus status = database->ListAllReports(&listings, &health);
  // Damage is no reason to stop here: what could be read is still listed, and the damage is
  // reported after it.
  if (status != CrashReportDatabase::kNoError && status != CrashReportDatabase::kDatabaseDamaged) {
    return Fail(StatusText(status));
  }
  std::string out = json ? "{\"reports\": [" : "";
  bool first = true;
  for (const ReportListing& listing : listings) {
    if (json) {
      // The separator goes before each report but the first, so no comma trails. With no reports
      // the array closes as [].
      out += (first ? "\n  " : ",\n  ") + ReportJson(listing.report, ViewOf(listing));
    } else {
      out += ReportText(listing.report, ViewOf(listing)) + "\n";
    }
    first = false;
  }
  if (json) out += (first ? "]" : "\n]") + DamageJson(health) + "}\n";
  std::fputs(out.c_str(), stdout);
  // The listing is already on standard output at this point, so a script gets the complete JSON
  // even when the exit code is 2.
  if (!health.damaged()) return 0;
  std::fprintf(stderr,
               "crash_reports: %slisted what could be read; \"repair\" rebuilds the records "
               "from the report files\n",
               DamageText(health).c_str());
  return kExitDamaged;
}

// The listing of UUID, or nullopt.
std::optional<ReportListing> FindListing(CrashReportDatabase* database, const base::UUID& uuid) {
  std::vector<ReportListing> listings;
  MetadataHealth health;
  // The status is ignored on purpose of the return type: nullopt means either that the report is
  // not there or that the listing did not reach it.
  database->ListAllReports(&listings, &health);
  for (const ReportListing& listing : listings) {
    if (listing.report.uuid == uuid) return listing;
  }
  return std::nullopt;
}

int Repair(CrashReportDatabase* database, bool json) {
  RepairResult result;
  const CrashReportDatabase::OperationStatus status = database->Repair(false, &result);
  if (status != CrashReportDatabase::kNoError) return Fail(StatusText(status));
  // An empty path means that no damaged file was kept; it becomes null in JSON, and the text form
  // leaves the line out.
  const std::string side_file = base::WideToUTF8(result.side_file.native());
  if (json) {
    std::printf(
        "{\"was_damaged\": %s, \"kept\": %zu, \"salvaged\": %zu, \"rebuilt\": %zu, "
        "\"states_fixed\": %zu, \"dropped\": %zu, \"damaged_file\": %s}\n",
        result.was_damaged ? "true" : "false", result.kept, result.salvaged, result.rebuilt,
        result.states_fixed, result.dropped,
        side_file.empty() ? "null" : JsonQuote(side_file).c_str());
    return 0;
  }
  std::printf(
      "%s: %zu records kept, %zu damaged records salvaged, %zu reports recorded again from "
      "their files, %zu unknown states fixed, %zu damaged records without a report file\n",
      result.was_damaged ? "database repaired" : "database was sound", result.kept, result.salvaged,
      result.rebuilt, result.states_fixed, result.dropped);
  if (!side_file.empty()) std::printf("the damaged bookkeeping is kept in %s\n", side_file.c_str());
  return 0;
}

// Frames of a thread that the summary shows beyond the crashing one.
constexpr size_t kOtherThreadFrames = 3;

std::string VersionText(const ModuleSnapshot& module) {
  uint16_t v[4];
  module.FileVersion(&v[0], &v[1], &v[2], &v[3]);
  return base::StringPrintf("%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
}

// Frames past `limit` are dropped without a count; FramesText, in contrast, says how many are left
// out.
std::string FramesJson(const StackWalk& walk, size_t limit, ModuleImageProvider* images) {
  std::string out = "[";
  for (size_t i = 0; i < walk.frames.size() && i < limit; ++i) {
    out += (i ? ", " : "") + FrameJson(walk.frames[i], Symbolize(walk.frames[i], images));
  }
  return out + "]";
}

std::string FramesText(const StackWalk& walk, size_t limit, ModuleImageProvider* images,
                       const char* indent) {
  std::string out;
  for (size_t i = 0; i < walk.frames.size() && i < limit; ++i) {
    const FrameSymbol symbol = Symbolize(walk.frames[i], images);
    // A frame without a known source file gets no location, rather than an empty name with a line
    // number.
    const std::string line =
        symbol.file.empty() ? "" : base::StringPrintf("  %s:%u", symbol.file.c_str(), symbol.line);
    out += base::StringPrintf("%s#%-2zu %s  (%s)%s\n", indent, i, FrameSymbolText(symbol).c_str(),
                              FrameTrustName(walk.frames[i].trust), line.c_str());
  }
  // With 10 frames and a limit of 3 this prints "... 7 more". A limit of SIZE_MAX never gets here.
  if (walk.frames.size() > limit) {
    out += base::StringPrintf("%s... %zu more\n", indent, walk.frames.size() - limit);
  }
  return out;
}

// A report whose dump cannot be read is still shown from its database record, with exit code 0.
// Only a failed lookup of the report is an error.
int Show(CrashReportDatabase* database, const base::UUID& uuid, bool json) {
  Report report;
  const CrashReportDatabase::OperationStatus status = database->LookUpCrashReport(uuid, &report);
  if (status != CrashReportDatabase::kNoError) return Fail(StatusText(status));
  const std::optional<ReportListing> listing = FindListing(database, uuid);
  StateView state;
  // This name remains when the report was found by the lookup but not in the listing.
  state.name = "unknown";
  if (listing) state = ViewOf(*listing);

  FileReader file;
  ProcessSnapshotMinidump snapshot;
  // Initialize runs only on a file that opened. `file` is declared first and so outlives
  // `snapshot`, which is given a pointer to it; keep that order.
  const bool readable = file.Open(report.file_path) && snapshot.Initialize(&file);
  // Null in two cases: the dump is unreadable, or it records no exception. The code below tests
  // this pointer apart from `readable`.
  const ExceptionSnapshot* exception = readable ? snapshot.Exception() : nullptr;
  // One provider serves the stack walk, the symbols and the check for module files, so all three
  // see the same images.
  ModuleImageFiles images;
  std::vector<ThreadStack> stacks;
  std::vector<const ThreadSnapshot*> threads;
  std::map<std::string, std::string> annotations;
  if (readable) {
    threads = snapshot.Threads();
    // The loops below use one index for both vectors: stacks[t] must describe threads[t], or names
    // would go to the wrong thread.
    stacks =
        WalkThreadStacks(threads, exception, snapshot.Modules(), snapshot.ExtraMemory(), &images);
    annotations = snapshot.AnnotationsSimpleMap();
  }
  // Takes a value out of the map, so that product and version are not printed a second time among
  // the annotations. A missing key gives an empty string. The value is copied before erase, which
  // makes the iterator invalid.
  auto take = [&annotations](const char* key) {
    auto it = annotations.find(key);
    if (it == annotations.end()) return std::string();
    std::string value = it->second;
    annotations.erase(it);
    return value;
  };
  const std::string product = take("prod");
  const std::string version = take("ver");

  if (json) {
    std::string out = "{\"report\": " + ReportJson(report, state) +
                      ", \"minidump_readable\": " + (readable ? "true" : "false");
    if (readable) {
      // The array names the crash-info record when the dump has none and is empty otherwise.
      out += std::string(", \"absent_records\": [") +
             (snapshot.HasKestrelInfo() ? "" : "\"kestrel_info\"") + "]" +
             ", \"product\": " + JsonQuote(product) + ", \"version\": " + JsonQuote(version) +
             ", \"annotations\": {";
      bool first = true;
      for (const auto& [key, value] : annotations) {
        out += (first ? "" : ", ") + JsonQuote(key) + ": " + JsonQuote(value);
        first = false;
      }
      out += "}";
    }
    // Without an exception these members are left out altogether, not set to null.
    if (exception) {
      out += base::StringPrintf(
          ", \"crashing_thread\": %llu, \"exception_code\": %s, \"exception_name\": %s, "
          "\"exception\": %s, \"exception_address\": %s",
          static_cast<unsigned long long>(exception->ThreadID()),
          JsonQuote(base::StringPrintf("0x%08x", exception->Exception())).c_str(),
          JsonQuote(ExceptionCodeName(exception->Exception())).c_str(),
          JsonQuote(ExceptionDescription(*exception)).c_str(),
          JsonHex(exception->ExceptionAddress()).c_str());
    }
    if (readable) {
      out += ", \"threads\": [";
      for (size_t t = 0; t < stacks.size(); ++t) {
        out +=
            (t ? ", " : "") + std::string("{\"id\": ") + std::to_string(stacks[t].thread_id) +
            ", \"name\": " + JsonQuote(threads[t]->ThreadName()) +
            ", \"crashed\": " + (stacks[t].crashed ? "true" : "false") +
            ", \"walk_end\": " + JsonQuote(WalkEndName(stacks[t].walk.end)) + ", \"frames\": " +
            FramesJson(stacks[t].walk, stacks[t].crashed ? SIZE_MAX : kOtherThreadFrames, &images) +
            "}";
      }
      out += "], \"modules\": [";
      bool first = true;
      for (const ModuleSnapshot* module : snapshot.Modules()) {
        out += (first ? "" : ", ") + std::string("{\"name\": ") + JsonQuote(module->Name()) +
               ", \"address\": " + JsonHex(module->Address()) +
               ", \"size\": " + std::to_string(module->Size()) +
               ", \"version\": " + JsonQuote(VersionText(*module)) +
               ", \"image_found\": " + (images.ImageFor(*module) ? "true" : "false") + "}";
        first = false;
      }
      out += "]";
    }
    std::fputs((out + "}\n").c_str(), stdout);
    return 0;
  }
  std::string out = ReportText(report, state) + "\n";
  if (!readable) {
    out += "minidump: not readable\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (!snapshot.HasKestrelInfo()) out += "(the dump has no crash-info record of ours)\n";
  if (!product.empty() || !version.empty()) {
    // Either value may be missing alone; a question mark then takes its place.
    out += "product " + (product.empty() ? "?" : product) + ", version " +
           (version.empty() ? "?" : version) + "\n";
  }
  for (const auto& [key, value] : annotations) out += "  " + key + "=" + value + "\n";
  if (exception) {
    out += base::StringPrintf("crash: %s at 0x%llx in thread %llu\n",
                              ExceptionDescription(*exception).c_str(),
                              static_cast<unsigned long long>(exception->ExceptionAddress()),
                              static_cast<unsigned long long>(exception->ThreadID()));
  } else {
    out += "no exception recorded (a dump on request)\n";
  }
  // Two passes put the crashing thread first, wherever it stands in the dump, while the other
  // threads keep their order.
  for (size_t t = 0; t < stacks.size(); ++t) {
    if (!stacks[t].crashed) continue;
    out += base::StringPrintf("crashing thread %llu:\n",
                              static_cast<unsigned long long>(stacks[t].thread_id));
    out += FramesText(stacks[t].walk, SIZE_MAX, &images, "  ");
  }
  for (size_t t = 0; t < stacks.size(); ++t) {
    if (stacks[t].crashed) continue;
    const std::string name = threads[t]->ThreadName();
    out +=
        base::StringPrintf("thread %llu%s:\n", static_cast<unsigned long long>(stacks[t].thread_id),
                           name.empty() ? "" : (" \"" + name + "\"").c_str());
    out += FramesText(stacks[t].walk, kOtherThreadFrames, &images, "  ");
  }
  out += base::StringPrintf("%zu modules:\n", snapshot.Modules().size());
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    out += base::StringPrintf("  0x%016llx  %-14s %s%s\n",
                              static_cast<unsigned long long>(module->Address()),
                              VersionText(*module).c_str(), module->Name().c_str(),
                              images.ImageFor(*module) ? "" : "  (file not found)");
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

// An empty `uploads` only reads the settings. Run lets no values through but "on" and "off", so
// the comparison with "on" is enough.
int SettingsCommand(CrashReportDatabase* database, const std::string& uploads, bool json) {
  Settings* settings = database->GetSettings();
  if (!settings) return Fail("the database's settings cannot be opened");
  if (!uploads.empty() && !settings->SetUploadsEnabled(uploads == "on")) {
    return Fail("the upload consent could not be written");
  }
  // The values are read after the write, so the output shows the consent as it now stands.
  bool enabled = false;
  base::UUID client_id;
  time_t last = 0;
  // One value that cannot be read fails the command, so no partial settings are printed.
  if (!settings->GetUploadsEnabled(&enabled) || !settings->GetClientID(&client_id) ||
      !settings->GetLastUploadAttemptTime(&last)) {
    return Fail("the database's settings cannot be read");
  }
  if (json) {
    std::printf(
        "{\"client_id\": %s, \"uploads_enabled\": %s, \"last_upload_attempt_time\": %lld}\n",
        JsonQuote(client_id.ToString()).c_str(), enabled ? "true" : "false",
        static_cast<long long>(last));
  } else {
    std::printf("client id %s\nuploads %s\nlast upload attempt %s\n", client_id.ToString().c_str(),
                enabled ? "enabled" : "disabled", TimeText(last).c_str());
  }
  return 0;
}

int Run(int argc, wchar_t** argv) {
  // Text with LF line ends, whatever the console's convention.
  _setmode(_fileno(stdout), _O_BINARY);
  // What the database says (a wait for its lock, damage it meets) is for the
  // person at the terminal too.
  logging::LoggingSettings log_settings;
  log_settings.logging_dest = logging::LOG_TO_FILE | logging::LOG_TO_STDERR;
  logging::InitLogging(log_settings);
  std::wstring database_path;
  bool json = false;
  std::string uploads;
  std::vector<std::string> operands;
  // Options and operands may come in any order, and the last --database or --uploads wins.
  // Arguments are judged from left to right, so an unknown option before --help still fails.
  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has 11 characters, and the path is what follows.
    if (argument.rfind(L"--database=", 0) == 0) {
      database_path = argument.substr(11);
    } else if (argument == L"--json") {
      json = true;
    } else if (argument == L"--uploads=on" || argument == L"--uploads=off") {
      // Skips the 10 characters of "--uploads=", leaving "on" or "off". Another value fails the
      // test above and ends as an unknown option.
      uploads = base::WideToUTF8(argument.substr(10));
    } else if (argument.rfind(L"--", 0) == 0) {
      return Fail("unknown option " + base::WideToUTF8(argument) + "\n" + kUsage);
    } else {
      operands.push_back(base::WideToUTF8(argument));
    }
  }
  if (database_path.empty() || operands.empty()) return Fail(std::string("\n") + kUsage);
  const std::string& command = operands[0];
  // These commands need exactly two operands, the command and the report id; the others take the
  // command alone.
  const bool takes_uuid =
      command == "show" || command == "upload" || command == "skip" || command == "delete";
  if (!takes_uuid && command != "list" && command != "prune" && command != "repair" &&
      command != "settings") {
    return Fail("unknown command " + command + "\n" + kUsage);
  }
  // Consent given with another command is refused, so that nobody believes it was changed. --json,
  // in contrast, is accepted everywhere and has no effect on upload, skip and delete.
  if (!uploads.empty() && command != "settings") return Fail(std::string("\n") + kUsage);
  if (operands.size() != (takes_uuid ? 2u : 1u)) return Fail(std::string("\n") + kUsage);
  base::UUID uuid;
  // The id is checked before the database is opened, so a mistyped one cannot reach a command.
  if (takes_uuid && !uuid.InitializeFromString(operands[1])) {
    return Fail("not a report id: " + operands[1]);
  }

  auto database = CrashReportDatabase::InitializeWithoutCreating(database_path);
  if (!database) return Fail("no report database at " + base::WideToUTF8(database_path));
  // This and the next call come before the first command, so that each of them runs with the
  // timeout and the report id reader in place.
  database->SetLockTimeout(kLockTimeoutMs);
  database->SetReportIdReader(&ReadMinidumpReportID);

  if (command == "list") return List(database.get(), json);
  if (command == "show") return Show(database.get(), uuid, json);
  if (command == "repair") return Repair(database.get(), json);
  if (command == "settings") return SettingsCommand(database.get(), uploads, json);
  if (command == "prune") {
    // Nothing is pruned on the strength of bookkeeping that did not read whole.
    std::vector<ReportListing> listings;
    MetadataHealth health;
    const CrashReportDatabase::OperationStatus listed =
        database->ListAllReports(&listings, &health);
    // Unlike List, this also stops on kDatabaseDamaged.
    if (listed != CrashReportDatabase::kNoError) return Fail(StatusText(listed));
    const size_t removed =
        PruneCrashReportDatabase(database.get(), PruneCondition::GetDefault().get());
    // Both formats take the same single %zu, so the argument fits either one.
    std::printf(json ? "{\"removed\": %zu}\n" : "%zu reports removed\n", removed);
    return 0;
  }
  CrashReportDatabase::OperationStatus status;
  if (command == "upload") {
    status = database->RequestUpload(uuid);
  } else if (command == "skip") {
    status = database->SkipReportUpload(uuid, Metrics::CrashSkippedReason::kUploadsDisabled);
  } else {
    // Only "delete" is left here, since unknown commands were turned away above. The lookup and
    // the file check must come before DeleteReport, which removes the record that holds the path.
    const std::optional<ReportListing> listing = FindListing(database.get(), uuid);
    const bool file_gone = listing && !std::filesystem::exists(listing->report.file_path);
    status = database->DeleteReport(uuid);
    // A file that was already missing is worth a note but no error: the record is gone as asked,
    // and the exit code stays 0.
    if (status == CrashReportDatabase::kNoError && file_gone) {
      std::fprintf(stderr, "crash_reports: note: the report file was already gone\n");
    }
  }
  if (status != CrashReportDatabase::kNoError) return Fail(StatusText(status));
  return 0;
}

}  // namespace
}  // namespace kestrel

int wmain(int argc, wchar_t** argv) { return kestrel::Run(argc, argv); }
