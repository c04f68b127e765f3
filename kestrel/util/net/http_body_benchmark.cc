// Time and memory to build and gzip an upload body around a large file, as
// the upload does: http_body_benchmark FILE [REPEATS] [spool]. With "spool"
// the body is also spooled as the transport does to learn its length. Prints
// one line of "key=value" figures; http_body_benchmark.py sets them beside
// gzip -6.
#include <windows.h>
// Needs the types of <windows.h>.
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/time/time.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/net/http_body_spool.h"
#include "kestrel/util/net/http_multipart_builder.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const int repeats = argc > 2 ? _wtoi(argv[2]) : 1;
  const bool spool = argc > 3 && std::wstring(argv[3]) == L"spool";
  int64_t best = -1;
  uint64_t compressed = 0;
  for (int i = 0; i < repeats; ++i) {
    kestrel::FileReader reader;
    if (!reader.Open(argv[1])) return 1;
    kestrel::HTTPMultipartBuilder builder;
    builder.SetGzipEnabled(true);
    builder.SetFormData("prod", "Orvane");
    builder.SetFormData("ver", "1.0");
    builder.SetFileAttachment("upload_file_minidump", "report.dmp", &reader,
                              "application/octet-stream");
    const int64_t start = base::MonotonicMicroseconds();
    std::unique_ptr<kestrel::HTTPBodyStream> stream = builder.GetBodyStream();
    if (spool) {
      auto spooled = std::make_unique<kestrel::SpooledHTTPBody>();
      if (!spooled->Spool(stream.get())) return 1;
      stream = std::move(spooled);
    }
    static uint8_t buffer[32768];
    compressed = 0;
    for (;;) {
      kestrel::FileOperationResult n = stream->GetBytesBuffer(buffer, sizeof(buffer));
      if (n < 0) return 1;
      if (n == 0) break;
      compressed += static_cast<uint64_t>(n);
    }
    const int64_t elapsed = base::MonotonicMicroseconds() - start;
    if (best < 0 || elapsed < best) best = elapsed;
  }
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  printf("body_gzip_us=%lld compressed_bytes=%llu peak_working_set=%llu peak_pagefile=%llu\n",
         static_cast<long long>(best), static_cast<unsigned long long>(compressed),
         static_cast<unsigned long long>(counters.PeakWorkingSetSize),
         static_cast<unsigned long long>(counters.PeakPagefileUsage));
  return 0;
}
