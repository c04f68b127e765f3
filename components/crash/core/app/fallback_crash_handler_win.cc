/*
 * Runs in a separate process to record the crash of another one. ParseCommandLine() takes over the
 * inherited process handle and the address of the exception pointers in the crashed process.
 * GenerateCrashDump() then has the system write a minidump to a temporary file, edits that file in
 * place, and copies it into a new report in the database. RunAsFallbackCrashHandler() ends the
 * crashed process only after the report is stored, because its memory must stay readable until the
 * dump is written. Each failing step is turned into an exit code for the waiting process.
 */
#include "components/crash/core/app/fallback_crash_handler_win.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>
// clang-format on

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/uuid.h"
#include "components/crash/core/app/fallback_dump_format.h"
#include "kestrel/util/crash_report_database.h"
#include "kestrel/util/registration_protocol.h"
#include "kestrel/util/settings.h"

namespace crash_reporter {
namespace {

constexpr size_t kCopyBlockSize = 1024;
constexpr uint64_t kPageSize = 4096;

// Decimal digits only, no sign, no overflow.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Conversion stops at the first character that is no digit, so "12x" is refused by the end
  // check. For a 32-bit type 4294967296 is refused as out of range, and for unsigned types a minus
  // sign is not accepted.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ReadAt(HANDLE file, uint64_t offset, void* data, size_t size) {
  OVERLAPPED overlapped = {};
  // The 64-bit offset is split in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  // Passing it with each call makes the result independent of the file pointer, which the minidump
  // writer may have moved.
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  // A short read counts as failure, so callers never parse a partly filled buffer.
  return ::ReadFile(file, data, static_cast<DWORD>(size), &read, &overlapped) && read == size;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* data, size_t size) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return ::WriteFile(file, data, static_cast<DWORD>(size), &written, &overlapped) &&
         written == size;
}

// A file in the system's temporary directory, deleted when closed.
base::win::ScopedHandle CreateTemporaryFile() {
  wchar_t directory[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH, directory);
  // A length above MAX_PATH is the size that would have been needed, and the directory was then
  // not written. With 0 as its number, GetTempFileName picks a unique name and also creates the
  // empty file.
  if (length == 0 || length > MAX_PATH || !::GetTempFileNameW(directory, L"fch", 0, path)) {
    PLOG(ERROR) << "GetTempFileName";
    return {};
  }
  // CREATE_ALWAYS reopens the file just created, and share mode 0 keeps others from opening it
  // meanwhile.
  base::win::ScopedHandle file(
      ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  // Without a handle there is no delete on close, so the empty file left by GetTempFileName is
  // removed by name.
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << base::WideToUTF8(path);
    ::DeleteFileW(path);
  }
  return file;
}

// Compacts the directory, fixes the header and adds the crash keys.
bool PostProcessDump(HANDLE file, const std::map<std::string, std::string>& keys) {
  std::vector<uint8_t> header(kMinidumpHeaderSize);
  if (!ReadAt(file, 0, header.data(), header.size())) return false;
  const auto fields = ParseMinidumpHeader(header);
  if (!fields) {
    LOG(ERROR) << "not a minidump";
    return false;
  }
  // The product is computed in 64 bits, so a large stream count cannot wrap to a small buffer.
  std::vector<uint8_t> directory(uint64_t{fields->stream_count} * kDirectoryEntrySize);
  if (!ReadAt(file, fields->directory_rva, directory.data(), directory.size())) return false;
  const uint32_t stream_count = CompactStreamDirectory(directory);
  SetHeaderStreamCountAndVersion(header, stream_count);
  // The directory is written back at its full old size and place, while the header now carries the
  // compacted count. Nothing else in the file moves, so the offsets inside the dump stay valid.
  if (!WriteAt(file, fields->directory_rva, directory.data(), directory.size()) ||
      !WriteAt(file, 0, header.data(), header.size())) {
    return false;
  }

  // Only the entries that survived compaction are searched. The stream is there because
  // GenerateCrashDump() passes it to the writer as a user stream.
  const auto info_rva =
      FindStream(directory, stream_count, kKestrelInfoStreamType, kKestrelInfoSize);
  if (!info_rva) {
    LOG(ERROR) << "no crash-info stream";
    return false;
  }
  std::vector<uint8_t> info(kKestrelInfoSize);
  if (!ReadAt(file, *info_rva, info.data(), info.size())) return false;
  LARGE_INTEGER end = {};
  if (!::GetFileSizeEx(file, &end)) return false;
  // The keys go behind the present end of the file, so the block is built for that offset.
  const auto block = BuildCrashKeyBlock(keys, static_cast<uint64_t>(end.QuadPart), info);
  if (!block) {
    LOG(ERROR) << "crash keys do not fit";
    return false;
  }
  // The appended block is written first; if that fails, the info stream in the file is left as it
  // was.
  return WriteAt(file, static_cast<uint64_t>(end.QuadPart), block->data(), block->size()) &&
         WriteAt(file, *info_rva, info.data(), info.size());
}

bool CopyToReport(HANDLE file, kestrel::FileWriter* writer) {
  std::vector<uint8_t> buffer(kCopyBlockSize);
  uint64_t offset = 0;
  for (;;) {
    OVERLAPPED overlapped = {};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &overlapped)) {
      // Reading at the end with an explicit offset fails with ERROR_HANDLE_EOF, which is the
      // normal way out here. A file of 2500 bytes gives blocks of 1024, 1024 and 452, and the read
      // at 2500 ends the loop.
      if (::GetLastError() == ERROR_HANDLE_EOF) return true;
      PLOG(ERROR) << "ReadFile";
      return false;
    }
    if (read == 0) return true;
    if (!writer->Write(buffer.data(), read)) return false;
    offset += read;
  }
}

}  // namespace

FallbackCrashHandler::FallbackCrashHandler() = default;
FallbackCrashHandler::~FallbackCrashHandler() = default;

bool FallbackCrashHandler::ParseCommandLine(const base::CommandLine& command_line) {
  // Started by hand or by something other than the crashed handler's filter:
  // the log says which detail is missing, since nothing else will.
  auto refuse = [&command_line](const char* name, const char* what) {
    LOG(ERROR) << "fallback handler refused: --" << name << " must be " << what << ", not \""
               << base::WideToUTF8(command_line.GetSwitchValueNative(name)) << "\"";
    return false;
  };
  const auto process = ParseDecimal<uint32_t>(command_line.GetSwitchValueASCII("process"));
  // The launcher passes only the low 32 bits of the handle, which is enough because Windows
  // handles have 32 significant bits even in 64-bit processes.
  const HANDLE handle =
      process ? kestrel::IntToHandle(static_cast<int32_t>(*process)) : INVALID_HANDLE_VALUE;
  if (!base::win::HandleTraits::IsHandleValid(handle))
    return refuse("process", "the crashed handler's process handle in decimal");
  // Ownership is taken before the other switches are checked, so the handle is closed with this
  // object even when one of them is refused.
  process_.Set(handle);

  const auto thread = ParseDecimal<uint32_t>(command_line.GetSwitchValueASCII("thread"));
  if (!thread) return refuse("thread", "the crashed thread's id in decimal");
  const auto pointers =
      ParseDecimal<uint64_t>(command_line.GetSwitchValueASCII("exception-pointers"));
  if (!pointers) return refuse("exception-pointers", "an address in decimal");
  thread_id_ = *thread;
  exception_ptrs_ = *pointers;
  database_dir_ = command_line.GetSwitchValuePath("database");
  if (database_dir_.empty()) return refuse("database", "the report database's directory");
  return true;
}

bool FallbackCrashHandler::GenerateCrashDump(const std::string& product, const std::string& version,
                                             const std::string& channel,
                                             const std::string& process_type) {
  MINIDUMP_EXCEPTION_INFORMATION exception_information = {};
  exception_information.ThreadId = thread_id_;
  exception_information.ExceptionPointers =
      reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(exception_ptrs_));
  // The pointers are an address in the crashed process, so the writer must read them there; this
  // process never dereferences them.
  exception_information.ClientPointers = TRUE;

  const std::map<std::string, std::string> keys =
      internal::CollectCrashKeys(process_.Get(), product, version, channel, process_type);
  const auto dump_type = static_cast<MINIDUMP_TYPE>(internal::MinidumpTypeForChannel(channel));

  // A missing database is an error here, not a reason to create one.
  const std::unique_ptr<kestrel::CrashReportDatabase> database =
      kestrel::CrashReportDatabase::InitializeWithoutCreating(database_dir_);
  if (!database) {
    LOG(ERROR) << "fallback handler: no report database at "
               << base::WideToUTF8(database_dir_.native());
    return false;
  }
  // A dump of the crashed handler is recorded even over damaged bookkeeping.
  database->SetRepairWhenDamaged(true);
  std::unique_ptr<kestrel::NewReport> report;
  const auto prepared = database->PrepareNewCrashReport(&report);
  if (prepared != kestrel::CrashReportDatabase::kNoError) {
    LOG(ERROR) << "fallback handler: cannot prepare a new report (database error " << prepared
               << ")";
    return false;
  }
  base::UUID client_id;
  kestrel::Settings* settings = database->GetSettings();
  // A missing client id does not stop the dump; the report then carries an all-zero one.
  if (!settings || !settings->GetClientID(&client_id)) client_id.InitializeToZero();

  const base::win::ScopedHandle dump_file = CreateTemporaryFile();
  if (!dump_file.is_valid()) return false;

  // The user stream only points at this array, so it must live until MiniDumpWriteDump returns.
  std::array<uint8_t, kKestrelInfoSize> info = MakeKestrelInfoStream(report->ReportID(), client_id);
  MINIDUMP_USER_STREAM user_stream = {};
  user_stream.Type = kKestrelInfoStreamType;
  user_stream.BufferSize = static_cast<ULONG>(info.size());
  user_stream.Buffer = info.data();
  MINIDUMP_USER_STREAM_INFORMATION user_streams = {1, &user_stream};

  // The writer needs no symbols; some writers load every module's debug
  // information unless told to defer it, which takes many seconds.
  ::SymSetOptions(::SymGetOptions() | SYMOPT_DEFERRED_LOADS);
  if (!::MiniDumpWriteDump(process_.Get(), ::GetProcessId(process_.Get()), dump_file.Get(),
                           dump_type, &exception_information, &user_streams, nullptr)) {
    PLOG(ERROR) << "MiniDumpWriteDump";
    return false;
  }
  // Editing comes before copying because it patches the start of the file after the end is known,
  // while the report is written in one pass from front to back.
  if (!PostProcessDump(dump_file.Get(), keys)) {
    LOG(ERROR) << "post-processing the dump failed";
    return false;
  }
  if (!CopyToReport(dump_file.Get(), report->Writer())) {
    LOG(ERROR) << "fallback handler: writing the report failed";
    return false;
  }
  base::UUID uuid;
  const auto finished = database->FinishedWritingCrashReport(std::move(report), &uuid);
  if (finished != kestrel::CrashReportDatabase::kNoError) {
    LOG(ERROR) << "fallback handler: cannot store the report (database error " << finished << ")";
    return false;
  }
  return true;
}

int RunAsFallbackCrashHandler(const base::CommandLine& command_line, const std::string& product,
                              const std::string& version, const std::string& channel) {
  FallbackCrashHandler handler;
  if (!handler.ParseCommandLine(command_line)) return kFallbackHandlerBadCommandLine;
  if (!handler.GenerateCrashDump(product, version, channel, "kestrel-handler"))
    return kFallbackHandlerDumpFailed;
  // The crashed process is still blocked in its exception filter, waiting for this one. If the
  // dump failed, it is not ended here and reads the exit code instead.
  if (!::TerminateProcess(handler.process(), kFallbackCrashTerminationCode)) {
    PLOG(ERROR) << "TerminateProcess";
    return kFallbackHandlerTerminateFailed;
  }
  return kFallbackHandlerSucceeded;
}

namespace internal {

std::map<std::string, std::string> CollectCrashKeys(HANDLE process, const std::string& product,
                                                    const std::string& version,
                                                    const std::string& channel,
                                                    const std::string& process_type) {
  std::map<std::string, std::string> keys = {
      {"prod", product}, {"ver", version},        {"channel", channel},
      {"plat", "Win64"}, {"ptype", process_type},
  };
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  // The size tells the system that the extended structure, which has PrivateUsage, was passed.
  counters.cb = sizeof(counters);
  if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters))) {
    // Bytes become whole pages: 8192000 bytes are written as 2000, and a remainder is dropped.
    keys["ProcessPrivateUsage"] = std::to_string(counters.PrivateUsage / kPageSize);
    keys["ProcessPeakWorkingSetSize"] = std::to_string(counters.PeakWorkingSetSize / kPageSize);
    keys["ProcessPeakPagefileUsage"] = std::to_string(counters.PeakPagefileUsage / kPageSize);
  }
  PERFORMANCE_INFORMATION performance = {};
  performance.cb = sizeof(performance);
  if (::GetPerformanceInfo(&performance, sizeof(performance))) {
    // These counts already come in pages, so they are not divided.
    keys["SystemCommitRemaining"] =
        std::to_string(performance.CommitLimit - performance.CommitTotal);
    keys["SystemCommitLimit"] = std::to_string(performance.CommitLimit);
  }
  // Empty values are never written.
  std::erase_if(keys, [](const auto& entry) { return entry.second.empty(); });
  return keys;
}

uint32_t MinidumpTypeForChannel(const std::string& channel) {
  uint32_t type = MiniDumpWithUnloadedModules | MiniDumpWithProcessThreadData |
                  MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo;
  // Only the start of the name is compared, so "dev-m" also gets the larger dump, while "beta" and
  // an empty channel keep the base type.
  if (base::StartsWith(channel, "canary") || base::StartsWith(channel, "dev"))
    type |= MiniDumpWithIndirectlyReferencedMemory;
  return type;
}

}  // namespace internal

}  // namespace crash_reporter
