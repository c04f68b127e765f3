// Not a test: time and bytes of a minidump of a child with 20 threads and 50
// MiB of heap, as whole programs: generate_dump.exe beside a program that calls
// dbghelp's MiniDumpWriteDump(MiniDumpNormal) (minidump_dbghelp_check.exe time)
// on the same child in the same run, interleaved; what each file holds; and
// the size of a dump of a two-thread child.
//   minidump_write_benchmark.exe [THREADS [HEAP_MIB [RUNS]]]
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_mapped_view.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Default zeros matter: Measure returns early or skips a stream without setting the fields it
// could not read. The entries in ranges match memory_ranges and memory_bytes, since one loop fills
// them.
struct Content {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (start, size)
  uint64_t bytes = 0;
  ULONG threads = 0;
  ULONG modules = 0;
  uint64_t memory_ranges = 0;
  uint64_t memory_bytes = 0;
};

// Counts what a file holds through dbghelp, the same reader for both files.
Content Measure(const std::filesystem::path& path) {
  Content content;
  // This overload of file_size throws when the file is missing, so Measure may only be called
  // after the program that writes the dump has succeeded.
  content.bytes = std::filesystem::file_size(path);
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  base::win::ScopedHandle mapping(
      CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  const base::win::ScopedMappedView mapped(
      mapping.is_valid() ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
  // A dump that cannot be mapped still reports its size on disk, with all counts zero and no
  // ranges.
  if (!mapped.is_valid()) return content;
  void* const view = mapped.Get();
  // dbghelp hands back pointers into the mapped view, not copies, so everything needed is copied
  // into content before mapped goes out of scope.
  MINIDUMP_DIRECTORY* directory;
  void* stream;
  ULONG size;
  if (MiniDumpReadDumpStream(view, ThreadListStream, &directory, &stream, &size)) {
    content.threads = static_cast<MINIDUMP_THREAD_LIST*>(stream)->NumberOfThreads;
  }
  if (MiniDumpReadDumpStream(view, ModuleListStream, &directory, &stream, &size)) {
    content.modules = static_cast<MINIDUMP_MODULE_LIST*>(stream)->NumberOfModules;
  }
  // Only the 32-bit memory list is counted. A dump that lacks this stream reports zero ranges.
  if (MiniDumpReadDumpStream(view, MemoryListStream, &directory, &stream, &size)) {
    auto* list = static_cast<MINIDUMP_MEMORY_LIST*>(stream);
    content.memory_ranges = list->NumberOfMemoryRanges;
    for (ULONG i = 0; i < list->NumberOfMemoryRanges; ++i) {
      content.memory_bytes += list->MemoryRanges[i].Memory.DataSize;
      content.ranges.emplace_back(list->MemoryRanges[i].StartOfMemoryRange,
                                  list->MemoryRanges[i].Memory.DataSize);
    }
  }
  return content;
}

void Print(const char* name, double seconds, const Content& c) {
  printf("%-8s %8.3f s %10llu bytes  threads %lu  modules %lu  memory ranges %llu (%llu bytes)\n",
         name, seconds, static_cast<unsigned long long>(c.bytes), c.threads, c.modules,
         static_cast<unsigned long long>(c.memory_ranges),
         static_cast<unsigned long long>(c.memory_bytes));
}

// Bytes of `of`'s memory ranges that no range of `in` covers.
uint64_t Uncovered(const Content& of, const Content& in) {
  uint64_t uncovered = 0;
  for (const auto& [start, size] : of.ranges) {
    bool covered = false;
    for (const auto& [in_start, in_size] : in.ranges) {
      // A range counts as covered only when one single range of `in` contains it whole; neighbours
      // are not joined. For example, start 0x1000 with size 0x200 against (0x1000, 0x100) and
      // (0x1100, 0x100) is uncovered, and all 0x200 bytes are added.
      if (start >= in_start && start + size <= in_start + in_size) {
        covered = true;
        break;
      }
    }
    if (!covered) uncovered += size;
  }
  return uncovered;
}

// Runs a whole program to its end; its wall time, or a negative value when it
// could not start or did not exit with 0.
double TimeProgram(std::wstring command) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info;
  // The clock starts before process creation, so the result includes loading and start-up of the
  // program as well as writing the dump.
  auto start = Clock::now();
  // CreateProcessW may write into the command line buffer, which is why command is taken by value
  // and passed through data().
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return -1;
  }
  base::win::ScopedHandle process(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  WaitForSingleObject(process.Get(), INFINITE);
  // Taken as soon as the wait ends, so the exit code query is not measured.
  const double seconds = Seconds(start);
  // Starts as a failure code, so a failed query is reported as a failed run.
  DWORD code = 1;
  GetExitCodeProcess(process.Get(), &code);
  return code == 0 ? seconds : -1;
}

// minidump_test_child.exe run with THREADS threads and HEAP_MIB of heap, ready.
class Child {
 public:
  Child(const std::filesystem::path& bin, const std::filesystem::path& work, int threads,
        int heap_mib) {
    // The thread count in the name gives the two children of a default run separate files in one
    // directory, ready-20.txt and ready-2.txt.
    const std::filesystem::path ready = work / ("ready-" + std::to_string(threads) + ".txt");
    // The paths are quoted so that one with spaces still reaches the child as a single argument.
    std::wstring command = L"\"" + (bin / "minidump_test_child.exe").wstring() + L"\" run \"" +
                           ready.wstring() + L"\" " + std::to_wstring(threads) + L" " +
                           std::to_wstring(heap_mib);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      // Leaves pid_ at 0 and process_ empty, so the caller sees the failure and the destructor has
      // nothing to end.
      return;
    }
    process_.Set(info.hProcess);
    base::win::ScopedHandle thread(info.hThread);
    pid_ = info.dwProcessId;
    // Waits up to 600 * 50 ms = 30 s. Existence alone is enough, because the child writes a
    // temporary file and renames it when complete.
    for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) Sleep(50);
    // Only the pid is cleared; process_ keeps the handle, so the destructor still ends a child
    // that was too slow.
    if (!std::filesystem::exists(ready)) pid_ = 0;
  }
  ~Child() {
    if (!process_.is_valid()) return;
    // The child sleeps forever once ready and never exits by itself. Termination is asynchronous,
    // hence the bounded wait after it.
    TerminateProcess(process_.Get(), 0);
    WaitForSingleObject(process_.Get(), 10000);
  }
  DWORD pid() const { return pid_; }

 private:
  base::win::ScopedHandle process_;
  // 0 means the child did not start or did not get ready in time.
  DWORD pid_ = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int threads = argc > 1 ? _wtoi(argv[1]) : 20;
  int heap_mib = argc > 2 ? _wtoi(argv[2]) : 50;
  int runs = argc > 3 ? _wtoi(argv[3]) : 5;

  // The other programs are looked for beside this executable.
  std::filesystem::path bin =
      std::filesystem::path(base::win::GetModulePath(nullptr)).parent_path();
  // The process id keeps benchmarks running at the same time out of each other's files.
  std::filesystem::path work = std::filesystem::temp_directory_path() /
                               ("minidump-benchmark-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(work);

  Child child(bin, work, threads, heap_mib);
  if (!child.pid()) {
    fprintf(stderr, "the child did not get ready\n");
    return 1;
  }
  printf("child: %d threads, %d MiB heap; %d interleaved runs of each program\n", threads, heap_mib,
         runs);
  const std::filesystem::path ours_path = work / "ours.dmp";
  const std::filesystem::path dbghelp_path = work / "dbghelp.dmp";
  const std::wstring pid = std::to_wstring(child.pid());
  const std::wstring ours_command = L"\"" + (bin / "generate_dump.exe").wstring() + L"\" " + pid +
                                    L" \"" + ours_path.wstring() + L"\"";
  const std::wstring dbghelp_command = L"\"" + (bin / "minidump_dbghelp_check.exe").wstring() +
                                       L"\" time " + pid + L" \"" + dbghelp_path.wstring() + L"\"";
  std::vector<double> ours, dbghelp;
  // Alternating the programs spreads changes in machine load over both. Each program gets the same
  // output path every run, so the contents measured later are from the last run, while the times
  // come from all of them.
  for (int run = 0; run < runs; ++run) {
    ours.push_back(TimeProgram(ours_command));
    dbghelp.push_back(TimeProgram(dbghelp_command));
    if (ours.back() < 0 || dbghelp.back() < 0) {
      fprintf(stderr, "run %d failed (ours %.3f, dbghelp %.3f)\n", run, ours.back(),
              dbghelp.back());
      return 1;
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(dbghelp.begin(), dbghelp.end());
  // The sort above puts the median in the middle and the extremes at front and back. With 5 runs
  // this is index 2; with 4 it is also index 2, the upper of the two middle values.
  const double ours_median = ours[ours.size() / 2];
  const double dbghelp_median = dbghelp[dbghelp.size() / 2];

  Content ours_content = Measure(ours_path);
  Content dbghelp_content = Measure(dbghelp_path);
  Print("ours", ours_median, ours_content);
  Print("dbghelp", dbghelp_median, dbghelp_content);
  printf("medians; ours %.3f..%.3f s, dbghelp %.3f..%.3f s\n", ours.front(), ours.back(),
         dbghelp.front(), dbghelp.back());
  // One direction only: ranges found just in our dump do not count here.
  printf("dbghelp memory bytes outside our ranges: %llu\n",
         static_cast<unsigned long long>(Uncovered(dbghelp_content, ours_content)));
  printf("size ratio ours/dbghelp: %.3f (target at most 2)\n",
         static_cast<double>(ours_content.bytes) / static_cast<double>(dbghelp_content.bytes));
  printf("time ratio ours/dbghelp: %.4f (target at most 0.1)\n", ours_median / dbghelp_median);

  // The demo's shape: two threads, no heap to speak of.
  Child small(bin, work, 2, 0);
  const std::filesystem::path small_path = work / "small.dmp";
  const std::wstring small_command = L"\"" + (bin / "generate_dump.exe").wstring() + L"\" " +
                                     std::to_wstring(small.pid()) + L" \"" + small_path.wstring() +
                                     L"\"";
  // The pid is tested first, so generate_dump.exe is never started with pid 0. A failure here
  // drops this line of output but leaves the exit code at 0.
  if (small.pid() && TimeProgram(small_command) >= 0) {
    printf("two-thread child: %llu bytes (target under 300 KB)\n",
           static_cast<unsigned long long>(std::filesystem::file_size(small_path)));
  }
  // With an error_code, remove_all does not throw, so a file that cannot be deleted does not spoil
  // a finished benchmark.
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
