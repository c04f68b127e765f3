// Judges minidumps with the system's dbghelp.
//   minidump_dbghelp_check.exe read DUMP TYPE...
//     maps DUMP and prints, per stream type, "TYPE SIZE" when
//     MiniDumpReadDumpStream finds it or "TYPE missing"; for the crash-info
//     stream also "report_id HEX" and "client_id HEX".
//   minidump_dbghelp_check.exe write PID DUMP CLIENT_ID_HEX
//     writes DUMP with MiniDumpWriteDump(MiniDumpNormal) and a crash-info user
//     stream carrying the client id, the shape of the fallback handler's dumps.
//   minidump_dbghelp_check.exe crash PID DUMP EXCEPTION_INFORMATION_ADDRESS
//     writes DUMP with MiniDumpWriteDump(MiniDumpNormal) and the exception
//     that the crashed child recorded at the address, and no stream of ours:
//     a dump the way the platform writes one.
//   minidump_dbghelp_check.exe time PID DUMP
//     as write without the user stream; prints "seconds S".
#include <windows.h>

#include <dbghelp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_mapped_view.h"
#include "kestrel/snapshot/minidump/minidump_format.h"

namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  char piece[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(piece, sizeof(piece), "%02x", bytes[i]);
    out += piece;
  }
  return out;
}

int Read(int argc, wchar_t** argv) {
  base::win::ScopedHandle file(CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return 3;
  base::win::ScopedHandle mapping(
      CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.is_valid()) return 4;
  const base::win::ScopedMappedView mapped(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
  if (!mapped.is_valid()) return 5;
  void* const view = mapped.Get();
  for (int i = 3; i < argc; ++i) {
    ULONG type = wcstoul(argv[i], nullptr, 0);
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    if (!MiniDumpReadDumpStream(view, type, &directory, &stream, &size)) {
      printf("%lu missing\n", type);
      continue;
    }
    printf("%lu %lu\n", type, size);
    if (type == kestrel::kMinidumpStreamTypeKestrelInfo && size >= 52) {
      const auto* info = static_cast<const kestrel::MinidumpKestrelInfo*>(stream);
      printf("report_id %s\n", Hex(info->report_id, 16).c_str());
      printf("client_id %s\n", Hex(info->client_id, 16).c_str());
    }
  }
  return 0;
}

int WriteCrash(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  DWORD pid = wcstoul(argv[2], nullptr, 0);
  base::win::ScopedHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  if (!process.is_valid()) return 3;
  base::win::ScopedHandle file(CreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return 4;
  // The crash client's record: the exception pointers' address, then the thread id.
  struct {
    uint64_t exception_pointers;
    uint32_t thread_id;
    uint32_t padding;
  } record;
  SIZE_T read = 0;
  const uint64_t address = wcstoull(argv[4], nullptr, 0);
  if (!ReadProcessMemory(process.Get(), reinterpret_cast<void*>(address), &record, sizeof(record),
                         &read) ||
      read != sizeof(record)) {
    return 6;
  }
  MINIDUMP_EXCEPTION_INFORMATION exception = {
      record.thread_id, reinterpret_cast<EXCEPTION_POINTERS*>(record.exception_pointers), TRUE};
  SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS);
  if (!MiniDumpWriteDump(process.Get(), pid, file.Get(), MiniDumpNormal, &exception, nullptr,
                         nullptr)) {
    return 5;
  }
  return 0;
}

int Write(int argc, wchar_t** argv, bool timed) {
  if (argc < (timed ? 4 : 5)) return 2;
  DWORD pid = wcstoul(argv[2], nullptr, 0);
  base::win::ScopedHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  if (!process.is_valid()) return 3;
  base::win::ScopedHandle file(CreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return 4;

  kestrel::MinidumpKestrelInfo info = {};
  info.version = kestrel::kMinidumpKestrelInfoVersion;
  if (!timed) {
    std::wstring hex = argv[4];
    for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
      info.client_id[i] =
          static_cast<uint8_t>(std::wcstoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    }
  }
  MINIDUMP_USER_STREAM user_stream = {kestrel::kMinidumpStreamTypeKestrelInfo, sizeof(info), &info};
  MINIDUMP_USER_STREAM_INFORMATION user_streams = {1, &user_stream};
  // Without deferred loads dbghelp reads every module's debug information
  // first, which under load takes longer than the dump.
  if (!timed) SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS);
  auto start = std::chrono::steady_clock::now();
  BOOL ok = MiniDumpWriteDump(process.Get(), pid, file.Get(), MiniDumpNormal, nullptr,
                              timed ? nullptr : &user_streams, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return 5;
  if (timed) printf("seconds %.6f\n", seconds);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  if (wcscmp(argv[1], L"read") == 0) return Read(argc, argv);
  if (wcscmp(argv[1], L"write") == 0) return Write(argc, argv, false);
  if (wcscmp(argv[1], L"time") == 0) return Write(argc, argv, true);
  if (wcscmp(argv[1], L"crash") == 0) return WriteCrash(argc, argv);
  return 2;
}
