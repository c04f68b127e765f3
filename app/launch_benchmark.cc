// Not a test: what orvane-browser.exe costs beside the least that could do
// its job, measured in the same run and interleaved, so that a busy machine
// weighs on both alike.
// - start: the browser road (both stand-ins beside it, the main library's
//   entry returning at once) against bare_launcher.exe, which loads the same
//   two libraries and calls the same entry; and the browser road given a
//   switch, which skips the running-instance check (under Wine the first
//   window call it makes sets up the process's windowing, some 7 ms); and the
//   browser road against the bare program with a main library that makes its
//   message window, as a real one does;
// - idle memory: the crash handler waiting on its pipe against
//   minimal_pipe_server.exe waiting on one of its own.
//   launch_benchmark.exe [RUNS] [FOLDER]   (FOLDER holds the programs; default: beside this one)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "testing/support/test_support.h"

namespace {

namespace fs = std::filesystem;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds from CreateProcess to the exit of a program that must end with 0.
bool TimeRun(const std::wstring& command_line, const fs::path& folder, double* seconds) {
  LARGE_INTEGER start, end;
  ::QueryPerformanceCounter(&start);
  const auto result = testing_support::RunProcess(command_line, 60000, folder);
  ::QueryPerformanceCounter(&end);
  if (!result || result->timed_out || result->exit_code != 0) {
    fwprintf(stderr, L"%ls did not end with 0\n", command_line.c_str());
    return false;
  }
  *seconds = Seconds(start, end);
  return true;
}

// Starts a server of PIPE, waits until the pipe is there and then a while
// longer, reads the server's memory and ends it.
bool MeasureIdle(const std::wstring& command_line, const std::wstring& pipe, double* resident_mib) {
  base::win::ScopedHandle process = testing_support::StartProcess(command_line);
  if (!process.is_valid()) return false;
  bool listening = false;
  for (int tries = 0; tries < 300 && !listening; ++tries) {
    listening = ::WaitNamedPipeW(pipe.c_str(), 100) ||
                ::GetLastError() == ERROR_SEM_TIMEOUT;  // there, every instance busy
    if (!listening) ::Sleep(100);
  }
  // What it allocates while starting threads and reading its files settles.
  ::Sleep(2000);
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  const bool read =
      listening &&
      ::GetProcessMemoryInfo(process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters));
  ::TerminateProcess(process.Get(), 0);
  ::WaitForSingleObject(process.Get(), 10000);
  if (!read) {
    fwprintf(stderr, L"%ls: no pipe or no memory counters\n", command_line.c_str());
    return false;
  }
  *resident_mib = static_cast<double>(counters.WorkingSetSize) / (1 << 20);
  return true;
}

std::wstring Quoted(const fs::path& path) { return L"\"" + path.native() + L"\""; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int runs = argc > 1 ? std::max(1, _wtoi(argv[1])) : 20;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : testing_support::BinDir();
  const fs::path browser = folder / L"orvane-browser.exe";
  const fs::path bare = folder / L"bare_launcher.exe";

  // The last two: a main library that pays the windowing set-up itself, as a
  // real one does when it makes the message window it owns.
  struct Program {
    std::wstring command_line;
    bool makes_window;
  };
  const Program programs[] = {{Quoted(browser), false},
                              {Quoted(browser) + L" --no-startup-window", false},
                              {Quoted(bare), false},
                              {Quoted(browser), true},
                              {Quoted(bare), true}};
  constexpr int kPrograms = static_cast<int>(std::size(programs));
  const std::wstring window_title = L"launch_benchmark." + std::to_wstring(::GetCurrentProcessId());
  std::vector<double> starts[kPrograms];
  // The same programs in another order each round.
  for (int run = 0; run < runs; ++run) {
    for (int i = 0; i < kPrograms; ++i) {
      const int which = (run + i) % kPrograms;
      ::SetEnvironmentVariableW(L"ORVANE_STANDIN_STRATA_OPEN_WINDOW",
                                programs[which].makes_window ? window_title.c_str() : nullptr);
      double seconds = 0;
      if (!TimeRun(programs[which].command_line, folder, &seconds)) return 1;
      starts[which].push_back(seconds);
    }
  }
  ::SetEnvironmentVariableW(L"ORVANE_STANDIN_STRATA_OPEN_WINDOW", nullptr);
  double median_ms[kPrograms];
  for (int i = 0; i < kPrograms; ++i) median_ms[i] = 1000 * Median(starts[i]);
  // Each ratio is the median of one round's ratios: the programs of a round
  // run back to back, so they share the machine's load of the moment.
  const auto ratio = [&](int program, int baseline) {
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run)
      ratios.push_back(starts[program][run] / starts[baseline][run]);
    return Median(ratios);
  };
  wprintf(
      L"start, median of %d: orvane-browser.exe %.1f ms (%.2fx), with a switch %.1f ms "
      L"(%.2fx), bare_launcher.exe %.1f ms\n",
      runs, median_ms[0], ratio(0, 2), median_ms[1], ratio(1, 2), median_ms[2]);
  wprintf(
      L"start, the main library making its message window: orvane-browser.exe %.1f ms (%.2fx), "
      L"bare_launcher.exe %.1f ms\n",
      median_ms[3], ratio(3, 4), median_ms[4]);

  const int idle_runs = std::max(1, runs / 4);
  std::vector<double> handler_mib, server_mib;
  testing_support::ScopedTempDir database;
  for (int run = 0; run < idle_runs; ++run) {
    const std::wstring pipe = L"\\\\.\\pipe\\launch_benchmark." +
                              std::to_wstring(::GetCurrentProcessId()) + L"." +
                              std::to_wstring(run);
    double handler = 0, server = 0;
    if (!MeasureIdle(Quoted(browser) + L" --type=kestrel-handler --database=" +
                         Quoted(database.path()) + L" --pipe-name=" + pipe + L"a",
                     pipe + L"a", &handler) ||
        !MeasureIdle(Quoted(folder / L"minimal_pipe_server.exe") + L" " + pipe + L"b", pipe + L"b",
                     &server)) {
      return 1;
    }
    handler_mib.push_back(handler);
    server_mib.push_back(server);
  }
  // Resident only: Wine reports no private bytes.
  wprintf(L"idle, median of %d: handler %.1f MiB resident, minimal pipe server %.1f MiB, %.2fx\n",
          idle_runs, Median(handler_mib), Median(server_mib),
          Median(handler_mib) / Median(server_mib));
  return 0;
}
