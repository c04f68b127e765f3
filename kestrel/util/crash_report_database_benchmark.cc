// Figures for the two operations that grow with the database:
//   crash_report_database_benchmark DIR
// DIR/reports holds the minidumps (made from outside: creating thousands of
// files through Wine is slow and not what is measured). Every one is recorded
// as pending; then GetPendingReports and FinishedWritingCrashReport are timed
// beside two floors of the same run: listing the "reports" directory and
// reading the metadata file whole. FinishedWritingCrashReport, whose rewrite
// goes through a flushed journal, is timed in turn with what it did before:
// the same read (a look-up runs it) and the image with one record more
// written over the file and cut to length; the ratio of the medians is
// printed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "base/files/file_util_win.h"
#include "base/strings/string_util.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/report_metadata.h"

namespace {

double NowMs() {
  LARGE_INTEGER frequency, counter;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

template <typename F>
double Median(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = NowMs();
    f();
    times.push_back(NowMs() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool WriteImage(const std::wstring& path, const kestrel::SerializedMetadata& image) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid() || !base::LockWholeFile(file.Get(), base::FileLockMode::kExclusive)) {
    return false;
  }
  base::ScopedLockedFile locked(std::move(file));
  return base::SeekFileTo(locked.get(), 0) &&
         base::WriteFileFully(locked.get(), image.header.data(), image.header.size()) &&
         base::WriteFileFully(locked.get(), image.records.data(), image.records.size()) &&
         base::WriteFileFully(locked.get(), image.strings.data(), image.strings.size()) &&
         ::SetEndOfFile(locked.get());
}

// How the write of adding a report went before rewrites went through a
// journal: RECORDS and one more, written over the old content and cut to
// length, under the lock.
bool OldInPlaceWrite(const std::wstring& path, std::vector<kestrel::MetadataRecord> records) {
  kestrel::MetadataRecord& record = records.emplace_back();
  if (!record.uuid.InitializeWithNew()) return false;
  record.file_name = kestrel::ReportFileName(record.uuid);
  record.creation_time = time(nullptr);
  return WriteImage(path, kestrel::SerializeMetadata(records));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_report_database_benchmark DIR\n");
    return 1;
  }
  const std::wstring dir = argv[1];
  std::vector<base::DirectoryEntry> entries;
  if (!base::ListDirectory(dir + L"\\reports", &entries)) return 1;
  std::vector<kestrel::MetadataRecord> records;
  for (const base::DirectoryEntry& entry : entries) {
    kestrel::MetadataRecord& record = records.emplace_back();
    if (!record.uuid.InitializeFromString(std::wstring_view(entry.name).substr(0, 36))) return 1;
    record.file_name = base::WideToUTF8(entry.name);
    record.creation_time = 1700000000;
  }
  const kestrel::SerializedMetadata image = kestrel::SerializeMetadata(records);
  {
    base::win::ScopedHandle file(::CreateFileW((dir + L"\\metadata").c_str(), GENERIC_WRITE, 0,
                                               nullptr, CREATE_ALWAYS, 0, nullptr));
    const std::string bytes = image.header + image.records + image.strings;
    if (!base::WriteFileFully(file.Get(), bytes.data(), bytes.size())) return 1;
  }
  auto database = kestrel::CrashReportDatabase::InitializeWithoutCreating(dir);
  if (!database) return 1;
  constexpr int kRuns = 7;

  size_t listed = 0;
  const double pending_ms = Median(kRuns, [&] {
    std::vector<kestrel::Report> reports;
    database->GetPendingReports(&reports);
    listed = reports.size();
  });
  // Any operation's base cost: read, parse and search the bookkeeping.
  const double lookup_ms = Median(kRuns, [&] {
    kestrel::Report report;
    base::UUID absent;
    database->LookUpCrashReport(absent, &report);
  });
  // Prepare and delete stay outside the timing: they create and remove a file.
  // Each run of the new operation is followed by one of the old write.
  const std::wstring metadata_path = dir + L"\\metadata";
  double finish_ms = 0, old_write_ms = 0;
  {
    std::vector<double> times, old_times;
    for (int i = 0; i < kRuns; ++i) {
      std::unique_ptr<kestrel::NewReport> report;
      if (database->PrepareNewCrashReport(&report) != kestrel::CrashReportDatabase::kNoError) {
        return 1;
      }
      report->Writer()->Write("dump", 4);
      base::UUID uuid;
      double start = NowMs();
      database->FinishedWritingCrashReport(std::move(report), &uuid);
      times.push_back(NowMs() - start);
      database->DeleteReport(uuid);

      // The old operation: the same read (a look-up runs it), then the image
      // with one record more written over the file.
      start = NowMs();
      kestrel::Report ignored;
      database->LookUpCrashReport(uuid, &ignored);
      if (!OldInPlaceWrite(metadata_path, records)) return 1;
      old_times.push_back(NowMs() - start);
      // Back to the same count for the next run.
      if (!WriteImage(metadata_path, image)) return 1;
    }
    std::sort(times.begin(), times.end());
    std::sort(old_times.begin(), old_times.end());
    finish_ms = times[times.size() / 2];
    old_write_ms = old_times[old_times.size() / 2];
  }
  const double list_ms = Median(kRuns, [&] {
    std::vector<base::DirectoryEntry> list;
    base::ListDirectory(dir + L"\\reports", &list);
  });
  const double read_ms = Median(kRuns, [&] {
    base::win::ScopedHandle file(::CreateFileW((dir + L"\\metadata").c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    std::string bytes(image.header.size() + image.records.size() + image.strings.size(), '\0');
    base::ReadFileUpTo(file.Get(), bytes.data(), bytes.size());
  });
  std::printf(
      "reports=%zu listed=%zu GetPendingReports=%.2fms FinishedWritingCrashReport=%.2fms "
      "LookUpCrashReport(absent)=%.2fms old_finish=%.2fms finish/old=%.2f "
      "floor:list_dir=%.2fms floor:read_metadata=%.2fms\n",
      records.size(), listed, pending_ms, finish_ms, lookup_ms, old_write_ms,
      old_write_ms > 0 ? finish_ms / old_write_ms : 0.0, list_ms, read_ms);
  return listed == records.size() ? 0 : 1;
}
