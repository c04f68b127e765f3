// Writes the extra crash streams to files for a reader outside this code:
// the stability report of a live child (plain and after a failed 6 GiB
// allocation) and Lantern-ASan analyses of in-memory detector states.
//   crash_streams_writer.exe OUT_DIR
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "components/lantern_asan/crash_handler/lantern_asan_source.h"
#include "components/lantern_asan/crash_handler/test/fake_crashed_process.h"
#include "components/stability_report/stability_report_source.h"

namespace {

using kestrel::CrashedProcessView;
using lantern_asan::test::FakeCrashedProcess;
using lantern_asan::test::GuardedRegion;

// A running process known only by id, as the handler sees a client.
class LiveProcess : public CrashedProcessView {
 public:
  LiveProcess(uint32_t process_id, std::optional<Exception> exception)
      : process_id_(process_id), exception_(std::move(exception)) {}
  uint32_t ProcessId() const override { return process_id_; }
  std::optional<Exception> GetException() const override { return exception_; }
  std::vector<std::vector<Annotation>> ModuleAnnotations() const override { return {}; }
  // With memory unreadable and no annotations, a report on this process can draw only on its id
  // and the exception given here.
  bool CanReadMemory() const override { return false; }
  bool ReadMemory(uint64_t, size_t, void*) const override { return false; }

 private:
  uint32_t process_id_;
  std::optional<Exception> exception_;
};

bool WriteFile(const std::filesystem::path& path, const std::string& data) {
  // Binary mode keeps the serialised bytes exact; text mode on Windows would write each 0x0A as
  // 0x0D 0x0A.
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Progress for the reader's failure message.
void Step(const char* what) {
  std::fprintf(stderr, "writer: %s\n", what);
  std::fflush(stderr);
}

std::string Hex(uint64_t value) {
  char text[32];
  // The longest result, "0x" and 16 digits, takes 19 bytes with its terminator, so the buffer
  // cannot truncate it.
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// An underflow into slot 4 of a guarded region, with both traces recorded.
FakeCrashedProcess GuardedUnderflow() {
  FakeCrashedProcess process;
  GuardedRegion region(&process, 8);
  // Slot 4's page is 0x10000000 + 9 * 0x1000 = 0x10009000, so the allocation is 48 bytes at
  // 0x10009040, described by metadata record 2.
  region.Map(4, 2, region.SlotPage(4) + 0x40, 0x30);
  region.Record(2, 420, 0x111, {0x80, 0x80, 0x10, 0x02, 0x03}, 0);  // 0x20000, +1, -2
  // Published as the text "0x40000000", the address where the region wrote its state.
  process.Publish(lantern_asan::kBrickyardAnnotation, Hex(GuardedRegion::kState));
  CrashedProcessView::Exception exception;
  exception.code = lantern_asan::kAccessViolation;
  // For an access violation the first parameter 1 means a write and the second is the address.
  // Here that is 0x10007000 + 0x1000 + 0x900 = 0x10008900, in the upper half of the guard page
  // between slots 3 and 4, and so nearer to slot 4.
  exception.parameters = {1, region.SlotPage(3) + GuardedRegion::kPage + 0x900};
  exception.context = CrashedProcessView::ContextKind::kX86_64;
  process.exception = exception;
  return process;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The program starts itself again in this mode to get a live process to report on. The sleep is
  // bounded, so a child whose parent dies early still exits after 30 seconds.
  if (argc == 2 && std::wstring(argv[1]) == L"child") {
    Sleep(30000);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_streams_writer OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out_dir(argv[1]);

  const std::wstring self = base::win::GetModulePath(nullptr);
  // The quotes keep a path with spaces together as one argument. CreateProcessW may modify the
  // command line, so it needs this writable string.
  std::wstring command_line = L"\"" + self + L"\" child";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // Detached, so that it never holds the reader's output pipe open.
  if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return 1;
  }
  // Holding the process handle also keeps Windows from reusing the process id while the reports
  // are made. Both handles close on every return below.
  base::win::ScopedHandle child(info.hProcess);
  base::win::ScopedHandle child_thread(info.hThread);

  const stability_report::StabilityReportSource stability;
  CrashedProcessView::Exception out_of_memory;
  out_of_memory.code = stability_report::kOutOfMemoryExceptionCode;
  // The failed size in bytes, 6442450944; the ull suffix is needed because the value does not fit
  // in 32 bits.
  out_of_memory.parameters = {6ull << 30};
  const LiveProcess plain(info.dwProcessId, std::nullopt);
  const LiveProcess failed_allocation(info.dwProcessId, out_of_memory);
  Step("child started");
  bool written = WriteFile(out_dir / "child.pid", std::to_string(info.dwProcessId));
  const kestrel::ExtraStream plain_stream = stability.ProduceStreamData(&plain);
  Step("stability report produced");
  // A failed write skips the later ones, but the result is checked only after the child has been
  // ended, so that a failure does not leave it running.
  written = written && WriteFile(out_dir / "stability.bin", plain_stream.data) &&
            WriteFile(out_dir / "stability_oom.bin",
                      stability.ProduceStreamData(&failed_allocation).data);
  Step(written ? "stability reports written" : "writing the stability reports failed");
  TerminateProcess(child.Get(), 0);
  // TerminateProcess only starts the termination; the wait makes sure that the child is gone
  // before the program goes on.
  WaitForSingleObject(child.Get(), INFINITE);
  if (!written) return 1;

  // The empty recorder keeps these made-up crashes out of the histograms.
  const lantern_asan::LanternAsanSource lantern(
      [](lantern_asan::Allocator, lantern_asan::AnalysisResult) {});
  const FakeCrashedProcess guarded = GuardedUnderflow();
  std::optional<kestrel::ExtraStream> stream = lantern.ProduceStreamData(&guarded);
  if (!stream || !WriteFile(out_dir / "lantern_guarded.bin", stream->data)) return 1;

  // The same crash with nothing published is not the detector's.
  FakeCrashedProcess ordinary = GuardedUnderflow();
  // Removes the published state address while the memory and the exception stay the same. A stream
  // produced now gets its own exit code, 3, apart from the 1 for failed writes.
  ordinary.modules.clear();
  if (lantern.ProduceStreamData(&ordinary)) return 3;
  return 0;
}
