// Not a test: what walking every thread of a dump costs, beside reading the
// dump alone in the same run, interleaved. "cold" finds and reads the module
// files afresh (what one `crash_reports show` does); "warm" walks again with
// the images already read.
//   stack_walk_benchmark.exe DUMP [RUNS]
// A 20-thread dump: minidump_test_child.exe chain READY_FILE 19, then
// generate_dump.exe --exception-information-address=ADDRESS PID DUMP.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/snapshot/stack_walk/module_image_files.h"
#include "kestrel/snapshot/stack_walk/thread_stacks.h"
#include "kestrel/util/file/file_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool Read(const wchar_t* path, kestrel::ProcessSnapshotMinidump* snapshot) {
  kestrel::FileReader file;
  return file.Open(path) && snapshot->Initialize(&file);
}

size_t Walk(const kestrel::ProcessSnapshotMinidump& snapshot, kestrel::ModuleImageFiles* images) {
  size_t frames = 0;
  for (const kestrel::ThreadStack& stack :
       kestrel::WalkThreadStacks(snapshot.Threads(), snapshot.Exception(), snapshot.Modules(),
                                 snapshot.ExtraMemory(), images)) {
    frames += stack.walk.frames.size();
  }
  return frames;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: stack_walk_benchmark DUMP [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? _wtoi(argv[2]) : 20;
  std::vector<double> read_only, cold, warm;
  size_t frames = 0, threads = 0;
  kestrel::ModuleImageFiles warm_images;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    {
      kestrel::ProcessSnapshotMinidump snapshot;
      if (!Read(argv[1], &snapshot)) return 1;
      read_only.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    start = Clock::now();
    {
      kestrel::ProcessSnapshotMinidump snapshot;
      if (!Read(argv[1], &snapshot)) return 1;
      kestrel::ModuleImageFiles images;
      frames = Walk(snapshot, &images);
      threads = snapshot.Threads().size();
      cold.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      Walk(snapshot, &warm_images);
      warm.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  const double base = Median(read_only), with_walk = Median(cold);
  printf("threads %zu, frames %zu, runs %d\n", threads, frames, runs);
  printf("read only        %8.3f ms\n", base * 1e3);
  printf("read, cold walk  %8.3f ms  (%.2fx the read)\n", with_walk * 1e3, with_walk / base);
  printf("warm walk alone  %8.3f ms  (%.3f ms a thread)\n", Median(warm) * 1e3,
         Median(warm) * 1e3 / static_cast<double>(threads ? threads : 1));
  return 0;
}
