// Not a test: time and bytes to write a minidump of a child with 20 threads
// and 50 MiB of heap, beside dbghelp's MiniDumpWriteDump(MiniDumpNormal) of the
// same child in the same run, and what each file holds.
//   minidump_write_benchmark.exe [THREADS [HEAP_MIB [RUNS]]]
#include <windows.h>

#include <dbghelp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/win/scoped_handle.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/minidump/minidump_file_writer.h"
#include "kestrel/snapshot/win/process_snapshot_win.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
  content.bytes = std::filesystem::file_size(path);
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  base::win::ScopedHandle mapping(
      CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  void* view = mapping.is_valid() ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (!view) return content;
  MINIDUMP_DIRECTORY* directory;
  void* stream;
  ULONG size;
  if (MiniDumpReadDumpStream(view, ThreadListStream, &directory, &stream, &size)) {
    content.threads = static_cast<MINIDUMP_THREAD_LIST*>(stream)->NumberOfThreads;
  }
  if (MiniDumpReadDumpStream(view, ModuleListStream, &directory, &stream, &size)) {
    content.modules = static_cast<MINIDUMP_MODULE_LIST*>(stream)->NumberOfModules;
  }
  if (MiniDumpReadDumpStream(view, MemoryListStream, &directory, &stream, &size)) {
    auto* list = static_cast<MINIDUMP_MEMORY_LIST*>(stream);
    content.memory_ranges = list->NumberOfMemoryRanges;
    for (ULONG i = 0; i < list->NumberOfMemoryRanges; ++i) {
      content.memory_bytes += list->MemoryRanges[i].Memory.DataSize;
      content.ranges.emplace_back(list->MemoryRanges[i].StartOfMemoryRange,
                                  list->MemoryRanges[i].Memory.DataSize);
    }
  }
  UnmapViewOfFile(view);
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
      if (start >= in_start && start + size <= in_start + in_size) {
        covered = true;
        break;
      }
    }
    if (!covered) uncovered += size;
  }
  return uncovered;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int threads = argc > 1 ? _wtoi(argv[1]) : 20;
  int heap_mib = argc > 2 ? _wtoi(argv[2]) : 50;
  int runs = argc > 3 ? _wtoi(argv[3]) : 3;

  wchar_t module_path[MAX_PATH];
  GetModuleFileNameW(nullptr, module_path, MAX_PATH);
  std::filesystem::path bin = std::filesystem::path(module_path).parent_path();
  std::filesystem::path work = std::filesystem::temp_directory_path() /
                               ("minidump-benchmark-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(work);
  std::filesystem::path ready = work / "ready.txt";

  std::wstring command = L"\"" + (bin / "minidump_test_child.exe").wstring() + L"\" run \"" +
                         ready.wstring() + L"\" " + std::to_wstring(threads) + L" " +
                         std::to_wstring(heap_mib);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    fprintf(stderr, "cannot start the child (error %lu)\n", GetLastError());
    return 1;
  }
  base::win::ScopedHandle child(info.hProcess);
  base::win::ScopedHandle child_thread(info.hThread);
  for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) Sleep(50);
  if (!std::filesystem::exists(ready)) {
    fprintf(stderr, "the child did not get ready\n");
    TerminateProcess(child.Get(), 1);
    return 1;
  }
  printf("child: %d threads, %d MiB heap; best of %d runs for ours\n", threads, heap_mib, runs);

  double ours = 1e9;
  std::filesystem::path ours_path = work / "ours.dmp";
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    kestrel::ProcessSnapshotWin snapshot;
    kestrel::FileWriter file;
    if (!file.Open(ours_path, kestrel::FileWriteMode::kTruncateOrCreate) ||
        !snapshot.Initialize(child.Get(), kestrel::ProcessSuspensionState::kRunning, 0, 0)) {
      fprintf(stderr, "our snapshot failed\n");
      TerminateProcess(child.Get(), 1);
      return 1;
    }
    kestrel::MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    if (!writer.WriteEverything(&file)) {
      fprintf(stderr, "our write failed\n");
      TerminateProcess(child.Get(), 1);
      return 1;
    }
    file.Close();
    ours = std::min(ours, Seconds(start));
  }

  std::filesystem::path dbghelp_path = work / "dbghelp.dmp";
  double dbghelp;
  {
    base::win::ScopedHandle file(CreateFileW(dbghelp_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
    auto start = Clock::now();
    if (!MiniDumpWriteDump(child.Get(), info.dwProcessId, file.Get(), MiniDumpNormal, nullptr,
                           nullptr, nullptr)) {
      fprintf(stderr, "MiniDumpWriteDump failed (error %lu)\n", GetLastError());
      TerminateProcess(child.Get(), 1);
      return 1;
    }
    dbghelp = Seconds(start);
  }
  TerminateProcess(child.Get(), 0);
  WaitForSingleObject(child.Get(), 10000);

  Content ours_content = Measure(ours_path);
  Content dbghelp_content = Measure(dbghelp_path);
  Print("ours", ours, ours_content);
  Print("dbghelp", dbghelp, dbghelp_content);
  printf("dbghelp memory bytes outside our ranges: %llu\n",
         static_cast<unsigned long long>(Uncovered(dbghelp_content, ours_content)));
  printf("time ratio ours/dbghelp: %.4f (target at most 0.1)\n", ours / dbghelp);
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
