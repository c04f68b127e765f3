// Not a test: crash-to-pending-report time of the crash capture for a crashed
// child with 20 threads and 50 MiB of heap, beside dbghelp's
// MiniDumpWriteDump(MiniDumpNormal) of the same child in the same run, and the
// sizes of both files.
//   kestrel_capture_benchmark.exe [THREADS [HEAP_MIB [RUNS]]]
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "kestrel/handler/crash_report_exception_handler.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Each missing argument falls back on its own: "8 200" measures 8 threads and 200 MiB in 3 runs.
  const int threads = argc > 1 ? _wtoi(argv[1]) : 20;
  const int heap_mib = argc > 2 ? _wtoi(argv[2]) : 50;
  const int runs = argc > 3 ? _wtoi(argv[3]) : 3;

  const std::filesystem::path bin =
      std::filesystem::path(base::win::GetModulePath(nullptr)).parent_path();
  // The process id keeps benchmarks that run at the same time out of each other's files.
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() /
      ("capture-benchmark-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(work);
  const std::filesystem::path ready = work / "ready.txt";

  // Held in a mutable string because CreateProcessW may write to its command line buffer. The
  // paths are quoted since they may contain spaces.
  std::wstring command = L"\"" + (bin / "minidump_test_child.exe").wstring() + L"\" crash \"" +
                         ready.wstring() + L"\" " + std::to_wstring(threads) + L" " +
                         std::to_wstring(heap_mib);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info;
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::fprintf(stderr, "cannot start the child (error %lu)\n", ::GetLastError());
    return 1;
  }
  base::win::ScopedHandle child(info.hProcess);
  base::win::ScopedHandle child_thread(info.hThread);
  // Waits at most 600 times 50 ms, or 30 seconds. A timeout is not reported here: the file then
  // cannot be read, the value below stays 0, and the check after the loop ends the run.
  for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) ::Sleep(50);
  unsigned long long exception_information = 0;
  {
    std::ifstream in(ready);
    std::string line;
    while (std::getline(in, line)) {
      // rfind at position 0 tests for a prefix. The prefix is 22 characters long, so
      // "exception_information=1f0" is parsed from "1f0" and gives 0x1f0.
      if (line.rfind("exception_information=", 0) == 0) {
        exception_information = std::strtoull(line.c_str() + 22, nullptr, 16);
      }
    }
  }
  // Zero stands for a timeout, a missing line and an unreadable number alike.
  if (!exception_information) {
    std::fprintf(stderr, "the child did not crash as expected\n");
    ::TerminateProcess(child.Get(), 1);
    return 1;
  }

  auto database = kestrel::CrashReportDatabase::Initialize(work / "db");
  if (!database) return 1;
  const std::map<std::string, std::string> annotations;
  const std::vector<std::filesystem::path> attachments;
  const kestrel::UserStreamDataSources sources;
  // Counted by the handler's callback, so that the loop can tell a stored report from a capture
  // that merely returned.
  int pending = 0;
  kestrel::CrashReportExceptionHandler handler(
      database.get(), [&](const base::UUID&) { ++pending; }, &annotations, &attachments, &sources);
  // Starts above any real duration so that the first run replaces it. The minimum is kept because
  // other load on the machine can only lengthen a run.
  double ours = 1e9;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    // Each run dumps the same child, which must therefore stay alive at its crash until it is
    // terminated below. The address is one in the child's memory, not in this process.
    const unsigned int code = handler.ExceptionHandlerServerException(
        child.Get(), static_cast<kestrel::WinVMAddress>(exception_information), 0);
    ours = std::min(ours, Seconds(start));
    // Both must hold: the code shows that the child's exception was read, and the count that this
    // run added exactly one report, so 1 after the first run and 3 after the third.
    if (code != EXCEPTION_ACCESS_VIOLATION || pending != run + 1) {
      std::fprintf(stderr, "capture failed: code 0x%08x\n", code);
      ::TerminateProcess(child.Get(), 1);
      return 1;
    }
  }

  double dbghelp;
  {
    // Opened before the clock starts, so creating the file is not part of dbghelp's time. The
    // enclosing scope closes it before its size is read.
    base::win::ScopedHandle file(::CreateFileW((work / "dbghelp.dmp").c_str(),
                                               GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const auto start = Clock::now();
    // With no exception parameter, this dump carries no exception record.
    if (!::MiniDumpWriteDump(child.Get(), info.dwProcessId, file.Get(), MiniDumpNormal, nullptr,
                             nullptr, nullptr)) {
      std::fprintf(stderr, "MiniDumpWriteDump failed (error %lu)\n", ::GetLastError());
      ::TerminateProcess(child.Get(), 1);
      return 1;
    }
    dbghelp = Seconds(start);
  }
  ::TerminateProcess(child.Get(), 0);
  ::WaitForSingleObject(child.Get(), 10000);

  std::printf("child: %d threads, %d MiB heap; best of %d captures\n", threads, heap_mib, runs);
  std::printf("crash to pending report: %.3f s\n", ours);
  std::printf("dbghelp MiniDumpWriteDump(MiniDumpNormal): %.3f s\n", dbghelp);
  // For example, 0.02 s against 0.4 s gives 0.05, which meets the target.
  std::printf("time ratio ours/dbghelp: %.4f (target at most 0.1)\n", ours / dbghelp);
  // Released before its directory is scanned and removed. The handler was built on this raw
  // pointer, so no capture may follow.
  database.reset();
  // The pending reports' minidumps, beside the platform writer's file.
  uintmax_t report_bytes = 0;
  // Takes the largest dump and not the sum, so that one report is compared with one dbghelp file
  // however many runs were made.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work / "db")) {
    if (entry.is_regular_file() && entry.path().extension() == ".dmp") {
      report_bytes = std::max(report_bytes, entry.file_size());
    }
  }
  const uintmax_t dbghelp_bytes = std::filesystem::file_size(work / "dbghelp.dmp");
  std::printf(
      "report minidump: %ju bytes; dbghelp: %ju bytes; size ratio %.3f (target at most 2)\n",
      report_bytes, dbghelp_bytes,
      static_cast<double>(report_bytes) / static_cast<double>(dbghelp_bytes));
  std::error_code ignored;
  // The error_code overload does not throw, so a file that cannot be removed does not spoil a
  // finished measurement.
  std::filesystem::remove_all(work, ignored);
  return 0;
}
