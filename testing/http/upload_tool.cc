// Runs the crash report upload thread over a real report database, so that
// checks written in Python can judge what reaches their collector and what the
// database records.
//
//   upload_tool --database=DIR --out=FILE --log=FILE
//       [--uploads-enabled=0|1] [--last-attempt=SECONDS_FROM_NOW]
//       [--dump=FILE]... [--attachment=NAME:FILE] [--request-upload]
//       [--annotations=FILE] [--url=URL [--no-upload-gzip] [--no-rate-limit]
//        [--no-identify-client-via-url] [--watch] [--timeout=SECONDS] [--stop-at-once]
//        [--interval=SECONDS] [--retry-delays=S,S,...] [--max-attempts=N]
//        [--until-uploaded]]
//
// Each --dump becomes a pending report (with the attachment, if given). With a
// URL the thread is started, every new report is announced through
// ReportPending (or, with --watch, found by the thread's sweep every
// --interval), and the tool stops the thread once each new report has been
// tried or has left the pending state (with --until-uploaded, once each has
// left it; with --stop-at-once, right after the announcements). OUT then
// receives the database as JSON.
//
// The annotations of every report come from the annotations file, standing in
// for the minidump reader; it yields nothing for a file that does not start
// with the minidump signature. Lines, texts hex-encoded:
//   process KEY VALUE
//   module INDEX simple KEY VALUE | module INDEX list VALUE |
//   module INDEX object TYPE NAME VALUE
//   client UUID
// Exit status: 0 done, 1 failure, 2 bad use.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/handler/crash_report_upload_thread.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/misc/metrics.h"
#include "kestrel/util/settings.h"
#include "kestrel/util/settings_record.h"

namespace {

using kestrel::CrashReportDatabase;

// "-" stands for an empty text, which a line split at white space could not hold otherwise. out is
// cleared first, so a failed call leaves at most the bytes decoded before the bad pair.
bool DecodeHex(const std::string& hex, std::string* out) {
  out->clear();
  if (hex == "-") return true;
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value;
    if (sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
    out->push_back(static_cast<char>(value));
  }
  return true;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: a negative char would shift to a negative index into
  // kDigits. The byte 0xe9 gives "e9".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Fails when the file can't be opened and leaves data alone then. An empty file succeeds with
// empty data.
bool ReadBytes(const std::filesystem::path& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *data = text.str();
  return true;
}

// Fails at the first line that fits no form, with the earlier lines already stored in out. A text
// with bad hex makes its condition false and so ends in the same failing branches as an unknown
// keyword.
bool LoadAnnotations(const std::filesystem::path& path, kestrel::MinidumpAnnotations* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    std::string a, b, c;
    if (w[0] == "process" && w.size() == 3 && DecodeHex(w[1], &a) && DecodeHex(w[2], &b)) {
      out->process_annotations.emplace(a, b);
    } else if (w[0] == "client" && w.size() == 2) {
      // The client's UUID is read in its text form, not from hex.
      if (!out->client_id.InitializeFromString(w[1])) return false;
    } else if (w[0] == "module" && w.size() >= 4) {
      const size_t index = std::stoul(w[1]);
      // Module lines may come in any order. If index 2 comes first, the list grows to three and
      // modules 0 and 1 stay default until their own lines come. The reference below is taken
      // after the resize, which may move the elements.
      if (out->modules.size() <= index) out->modules.resize(index + 1);
      kestrel::ModuleAnnotations& module = out->modules[index];
      if (w[2] == "simple" && w.size() == 5 && DecodeHex(w[3], &a) && DecodeHex(w[4], &b)) {
        module.simple_annotations.emplace_back(a, b);
      } else if (w[2] == "list" && w.size() == 4 && DecodeHex(w[3], &a)) {
        module.list_annotations.push_back(a);
      } else if (w[2] == "object" && w.size() == 6 && DecodeHex(w[4], &b) && DecodeHex(w[5], &c)) {
        // The line gives type, name, value, but the object is filled as name, type, value. The
        // type is a plain decimal number, cut to 16 bits.
        module.annotation_objects.push_back({b, static_cast<uint16_t>(std::stoul(w[3])), c});
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Collects the skip reasons the database records.
class SkipRecorder final : public kestrel::HistogramSink {
 public:
  // The lock lets samples arrive from more than one thread. Enumerations with other names are
  // dropped.
  void RecordEnumeration(std::string_view name, int sample, int /*boundary*/) override {
    std::lock_guard<std::mutex> lock(lock_);
    if (name == "Kestrel.CrashUpload.Skipped") skipped_.push_back(sample);
  }
  void RecordBoolean(std::string_view name, bool sample) override {
    std::lock_guard<std::mutex> lock(lock_);
    if (name == "Kestrel.CrashUpload.AttemptSuccessful") attempts_.push_back(sample);
  }
  void RecordCount(std::string_view, int, int, int, int) override {}

  // Returns two members without the outer braces, for the caller to splice into its own object:
  // samples 3 and 5 and one successful attempt give "skipped": [3, 5], "attempts_successful":
  // [true].
  std::string Json() {
    std::lock_guard<std::mutex> lock(lock_);
    std::string out = "\"skipped\": [";
    for (size_t i = 0; i < skipped_.size(); ++i) {
      out += (i ? ", " : "") + std::to_string(skipped_[i]);
    }
    out += "], \"attempts_successful\": [";
    for (size_t i = 0; i < attempts_.size(); ++i) {
      // Both operands would be string literals here, which can't be added, so the first is made a
      // std::string.
      out += std::string(i ? ", " : "") + (attempts_[i] ? "true" : "false");
    }
    return out + "]";
  }

 private:
  std::mutex lock_;
  std::vector<int> skipped_;
  std::vector<bool> attempts_;
};

// The state comes from the caller, which knows which list the report was found in. The id is
// written as hex so that quotes or control bytes in it can't break the JSON.
std::string ReportJson(const kestrel::Report& report, const char* state) {
  std::ostringstream out;
  out << "{\"uuid\": \"" << report.uuid.ToString() << "\", \"state\": \"" << state
      << "\", \"uploaded\": " << (report.uploaded ? "true" : "false") << ", \"id_hex\": \""
      << Hex(report.id) << "\", \"upload_attempts\": " << report.upload_attempts
      << ", \"last_upload_attempt_time\": " << report.last_upload_attempt_time
      << ", \"creation_time\": " << report.creation_time << ", \"upload_explicitly_requested\": "
      << (report.upload_explicitly_requested ? "true" : "false") << "}";
  return out.str();
}

// Whether every new report is no longer pending (kUploading counts as
// pending) or, unless UNTIL_UPLOADED, pending after an attempt.
bool AllSettled(CrashReportDatabase* database, const std::vector<base::UUID>& uuids,
                bool until_uploaded) {
  std::vector<kestrel::Report> completed, pending;
  // A report that completes between these two reads is in neither list and counts as unsettled, so
  // the caller waits for another pass. A database error is treated the same way.
  if (database->GetCompletedReports(&completed) != CrashReportDatabase::kNoError ||
      database->GetPendingReports(&pending) != CrashReportDatabase::kNoError) {
    return false;
  }
  // With no new reports this is true at once, so the caller's loop ends after the first pass.
  return std::all_of(uuids.begin(), uuids.end(), [&](const base::UUID& uuid) {
    auto is = [&uuid](const kestrel::Report& report) { return report.uuid == uuid; };
    if (std::any_of(completed.begin(), completed.end(), is)) return true;
    const auto it = std::find_if(pending.begin(), pending.end(), is);
    // A pending report with upload_attempts of 1 settles the wait by default, but not with
    // until_uploaded, where it has to reach the completed list.
    return !until_uploaded && it != pending.end() && it->upload_attempts > 0;
  });
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring database_path, out_path, log_path, annotations_path, attachment, url;
  std::vector<std::wstring> dumps;
  // -1 means the option was not given and the stored setting is left as it is.
  int uploads_enabled = -1;
  bool have_last_attempt = false, request_upload = false, watch = false, stop_at_once = false;
  bool until_uploaded = false;
  long long last_attempt = 0;
  double timeout = 60;
  kestrel::UploadThreadTiming timing;
  kestrel::CrashReportUploadThread::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    auto value = [&](const wchar_t* name, std::wstring* out) {
      const std::wstring prefix = std::wstring(L"--") + name + L"=";
      if (arg.rfind(prefix, 0) != 0) return false;
      *out = arg.substr(prefix.size());
      return true;
    };
    std::wstring text;
    if (value(L"database", &database_path) || value(L"out", &out_path) ||
        value(L"log", &log_path) || value(L"annotations", &annotations_path) ||
        value(L"attachment", &attachment) || value(L"url", &url)) {
    } else if (value(L"dump", &text)) {
      dumps.push_back(text);
    } else if (value(L"uploads-enabled", &text)) {
      // A value other than "1" turns uploads off.
      uploads_enabled = text == L"1";
    } else if (value(L"last-attempt", &text)) {
      have_last_attempt = true;
      last_attempt = _wtoi64(text.c_str());
    } else if (value(L"timeout", &text)) {
      timeout = _wtof(text.c_str());
    } else if (value(L"interval", &text)) {
      timing.work_interval = _wtof(text.c_str());
    } else if (value(L"max-attempts", &text)) {
      timing.retry.max_attempts = _wtoi(text.c_str());
    } else if (value(L"retry-delays", &text)) {
      // The given list replaces the default delays instead of adding to them: "5,10" leaves
      // exactly two, 5 and 10.
      timing.retry.delays.clear();
      std::wistringstream delays(text);
      for (std::wstring delay; std::getline(delays, delay, L',');) {
        timing.retry.delays.push_back(_wtoi64(delay.c_str()));
      }
    } else if (arg == L"--until-uploaded") {
      until_uploaded = true;
    } else if (arg == L"--request-upload") {
      request_upload = true;
    } else if (arg == L"--stop-at-once") {
      stop_at_once = true;
    } else if (arg == L"--watch") {
      watch = true;
    } else if (arg == L"--no-upload-gzip") {
      options.upload_gzip = false;
    } else if (arg == L"--no-rate-limit") {
      options.rate_limit = false;
    } else if (arg == L"--no-identify-client-via-url") {
      options.identify_client_via_url = false;
    } else {
      fwprintf(stderr, L"unknown argument %ls\n", arg.c_str());
      return 2;
    }
  }
  if (database_path.empty() || out_path.empty()) return 2;
  options.watch_pending_reports = watch;

  if (!log_path.empty()) {
    logging::LoggingSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = log_path;
    logging::InitLogging(settings);
  }
  SkipRecorder recorder;
  // Installed before the database is opened, so that samples recorded while the reports are
  // prepared are kept too.
  kestrel::Metrics::SetSink(&recorder);

  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(database_path);
  if (!database) return 1;
  kestrel::Settings* settings = database->GetSettings();
  base::UUID client_id;
  if (!settings->GetClientID(&client_id)) return 1;
  if (uploads_enabled >= 0) {
    // Only the browser changes this bit; the tool rewrites the record itself.
    const std::filesystem::path settings_path =
        std::filesystem::path(database_path) / L"settings.dat";
    std::string bytes;
    kestrel::SettingsRecord record;
    // The record is parsed, changed and written back, so its other fields survive. One that does
    // not parse is not overwritten.
    if (!ReadBytes(settings_path, &bytes) ||
        kestrel::ParseSettings(bytes, &record) != kestrel::SettingsParseResult::kValid) {
      return 1;
    }
    // Assigns the whole options field, so other bits set in it are cleared.
    record.options = uploads_enabled ? kestrel::kSettingsUploadsEnabled : 0;
    // This stream closes at the end of the block, so the new record is flushed before the settings
    // are used again below.
    std::ofstream file(settings_path, std::ios::binary | std::ios::trunc);
    file << kestrel::SerializeSettings(record);
    if (!file) return 1;
  }
  // The offset is added to the current time: -3600 records an attempt one hour ago.
  if (have_last_attempt && !settings->SetLastUploadAttemptTime(time(nullptr) + last_attempt)) {
    return 1;
  }

  std::vector<base::UUID> new_reports;
  for (const std::wstring& dump : dumps) {
    std::string data;
    // Unreadable input files return 2, as bad use; failures of the database return 1.
    if (!ReadBytes(dump, &data)) return 2;
    std::unique_ptr<kestrel::NewReport> report;
    if (database->PrepareNewCrashReport(&report) != CrashReportDatabase::kNoError) return 1;
    if (!report->Writer()->Write(data.data(), data.size())) return 1;
    if (!attachment.empty()) {
      // Splits at the first colon, so a drive letter in the path is kept: "log:C:\a.txt" is the
      // attachment "log" read from "C:\a.txt".
      const size_t colon = attachment.find(L':');
      std::string contents;
      if (colon == std::wstring::npos || !ReadBytes(attachment.substr(colon + 1), &contents)) {
        return 2;
      }
      kestrel::FileWriter* writer =
          report->AddAttachment(base::WideToUTF8(attachment.substr(0, colon)));
      if (!writer || !writer->Write(contents.data(), contents.size())) return 1;
    }
    base::UUID uuid;
    // Ownership of the report passes to the database here, so the dump and attachments must be
    // written before, and the report and its writers must not be used after. The uuid it fills in
    // is what the rest of the tool knows the report by.
    if (database->FinishedWritingCrashReport(std::move(report), &uuid) !=
        CrashReportDatabase::kNoError) {
      return 1;
    }
    // Needs the uuid, so it follows the finished write. It also comes before the thread starts, so
    // the first pass already sees the request.
    if (request_upload && database->RequestUpload(uuid) != CrashReportDatabase::kNoError) {
      return 1;
    }
    new_reports.push_back(uuid);
  }

  kestrel::MinidumpAnnotations annotations;
  if (!annotations_path.empty() && !LoadAnnotations(annotations_path, &annotations)) return 2;
  // Holds annotations by reference, so they must outlive the upload thread. Without an annotations
  // file they are empty, and a dump with the right signature still succeeds.
  kestrel::MinidumpAnnotationReader read_annotations =
      [&annotations](kestrel::FileReaderInterface* minidump, kestrel::MinidumpAnnotations* out) {
        char signature[4];
        // A file shorter than four bytes fails here too. The array has no terminator, so the
        // comparison gives the length explicitly.
        if (minidump->Read(signature, sizeof(signature)) != sizeof(signature) ||
            std::string(signature, 4) != "MDMP") {
          return false;
        }
        *out = annotations;
        return true;
      };

  // From the thread's start to its stop: what checks of time-outs judge.
  std::chrono::duration<double> upload_time{};
  if (!url.empty()) {
    const auto started = std::chrono::steady_clock::now();
    // The callback uses lock, pass_ended and passes, so they are declared before the thread and
    // destroyed after it.
    std::mutex lock;
    std::condition_variable pass_ended;
    int passes = 0;
    // Must be set before the thread is constructed, since timing is handed over there.
    timing.upload_timeout = timeout;
    kestrel::CrashReportUploadThread thread(
        database.get(), base::WideToUTF8(url), options,
        [&] {
          std::lock_guard<std::mutex> guard(lock);
          ++passes;
          pass_ended.notify_all();
        },
        read_annotations, timing);
    thread.Start();
    if (!watch) {
      for (const base::UUID& uuid : new_reports) thread.ReportPending(uuid);
    }
    // One deadline for the whole wait: further passes don't extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::unique_lock<std::mutex> guard(lock);
    int seen = 0;
    while (!stop_at_once) {
      // Comparing counts instead of waiting for a bare signal means no pass is missed. If passes
      // goes from 1 to 3 during a check, the next wait returns at once and seen becomes 3. On a
      // time-out the guard, declared after the thread, is released before the thread is destroyed.
      if (!pass_ended.wait_until(guard, deadline, [&] { return passes > seen; })) {
        fprintf(stderr, "no pass ended in time\n");
        return 1;
      }
      seen = passes;
      // The database is read without the lock, so a pass that ends meanwhile can run its callback.
      // seen was taken before, so that pass leads to another check.
      guard.unlock();
      const bool done = AllSettled(database.get(), new_reports, until_uploaded);
      guard.lock();
      if (done) break;
    }
    // The callback takes this lock. Holding it across Stop would deadlock if Stop waits for a pass
    // that is about to end.
    guard.unlock();
    thread.Stop();
    upload_time = std::chrono::steady_clock::now() - started;
  }

  std::vector<kestrel::Report> pending, completed;
  // Read after the thread has stopped, so the lists show the final result of the run.
  if (database->GetPendingReports(&pending) != CrashReportDatabase::kNoError ||
      database->GetCompletedReports(&completed) != CrashReportDatabase::kNoError) {
    return 1;
  }
  time_t settings_last_attempt = 0;
  settings->GetLastUploadAttemptTime(&settings_last_attempt);
  // The current time is included so that a check can compare the recorded times with the same
  // clock.
  std::string json =
      "{\"now\": " + std::to_string(time(nullptr)) + ", \"client_id\": \"" + client_id.ToString() +
      "\", \"settings_last_upload_attempt_time\": " + std::to_string(settings_last_attempt) +
      ", \"upload_seconds\": " + base::StringPrintf("%.3f", upload_time.count()) + ", " +
      recorder.Json() + ", \"new_reports\": [";
  // Lists the reports in the order of the --dump options. The reports array below covers the whole
  // database, older reports included.
  for (size_t i = 0; i < new_reports.size(); ++i) {
    json += std::string(i ? ", " : "") + "\"" + new_reports[i].ToString() + "\"";
  }
  json += "], \"reports\": [";
  bool first = true;
  for (const auto* list : {&pending, &completed}) {
    for (const kestrel::Report& report : *list) {
      // The address of the list tells the two apart and gives the state. first spans both lists,
      // so the comma between the last pending and the first completed report is right.
      json += (first ? "" : ", ") + ReportJson(report, list == &pending ? "pending" : "completed");
      first = false;
    }
  }
  json += "]}\n";
  std::ofstream out{std::filesystem::path(out_path), std::ios::binary};
  out << json;
  // The recorder is a local of this function, so the sink is taken away before it is destroyed.
  kestrel::Metrics::SetSink(nullptr);
  return out ? 0 : 1;
}
