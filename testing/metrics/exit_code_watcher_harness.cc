// exit_code_watcher_harness.exe watch MODE DIR
//   Sets up the crash handler's metrics file in DIR ("KestrelMetrics", 1 MiB),
//   starts a stand-in browser (this program again) and watches it with the
//   exit-code watcher, as the crash-handler road does. MODE:
//     exit0      the browser exits with code 0;
//     terminate  the browser is ended with 0xC0000005;
//     crash      the browser writes through a null pointer;
//     stop       the watch is stopped while the browser runs, then it is ended.
//   Exits 0 when every step worked.
// exit_code_watcher_harness.exe child-exit CODE | child-wait
// exit_code_watcher_harness.exe child-crash
//   The stand-in browser.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/exit_code_watcher_win.h"
#include "base/command_line.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "testing/support/test_support.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "exit_code_watcher_harness: %s (error %lu)\n", what, ::GetLastError());
  return 2;
}

int Watch(const std::wstring& mode, const std::wstring& dir) {
  if (!base::GlobalHistogramAllocator::CreateWithActiveFileInDir(dir, 1 << 20, 0,
                                                                 "KestrelMetrics")) {
    return Fail("cannot create the metrics file");
  }
  base::GlobalHistogramAllocator::Get()->CreateTrackingHistograms("KestrelMetrics");

  const std::wstring self = base::win::GetModulePath(nullptr);
  const std::wstring child_args = mode == L"exit0"   ? L" child-exit 0"
                                  : mode == L"crash" ? L" child-crash"
                                                     : L" child-wait";
  base::win::ScopedHandle browser =
      testing_support::StartProcess(L"\"" + self + L"\"" + child_args);
  if (!browser.is_valid()) return Fail("cannot start the browser stand-in");

  // As the crash-handler road does with the handle from the initial client data.
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), browser.Get(), ::GetCurrentProcess(), &duplicate,
                         PROCESS_QUERY_INFORMATION, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Fail("DuplicateHandle");
  }
  {
    app::ExitCodeWatcher watcher;
    if (!watcher.Initialize(base::win::ScopedHandle(duplicate))) return Fail("Initialize");
    if (!watcher.StartWatching()) return Fail("StartWatching");
    if (mode == L"terminate") {
      if (!::TerminateProcess(browser.Get(), 0xC0000005)) return Fail("TerminateProcess");
    } else if (mode == L"stop") {
      watcher.StopWatching();
    }
  }
  if (mode == L"stop") {
    // Ends after the watch: nothing may be recorded any more.
    ::TerminateProcess(browser.Get(), 0xC0000005);
    ::WaitForSingleObject(browser.Get(), INFINITE);
  }
  if (mode == L"exit0") {
    // Bucketed layouts for the reader: a lone sample stays in the metadata
    // word, a second bucket brings in the counts record.
    base::UmaHistogramEnumeration("Harness.Single", 3, 6);
    base::UmaHistogramEnumeration("Harness.TwoBuckets", 2, 6);
    base::UmaHistogramEnumeration("Harness.TwoBuckets", 4, 6);
    base::UmaHistogramCustomCounts("Harness.Counts", 5000, 1, 20971520, 50);
  }
  base::GlobalHistogramAllocator::Get()->memory_allocator()->Flush(true);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"child-exit") return _wtoi(argv[2]);
  if (argc == 2 && std::wstring(argv[1]) == L"child-crash") {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
  }
  if (argc == 2 && std::wstring(argv[1]) == L"child-wait") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"watch") return Watch(argv[2], argv[3]);
  std::fprintf(stderr, "usage: exit_code_watcher_harness.exe watch MODE DIR\n");
  return 2;
}
