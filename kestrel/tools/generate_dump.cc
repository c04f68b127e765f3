// generate_dump: writes a minidump of a running process through the same
// snapshot and writer as the crash handler.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/minidump/minidump_file_writer.h"
#include "kestrel/snapshot/win/process_reader_win.h"
#include "kestrel/snapshot/win/process_snapshot_win.h"
#include "kestrel/util/long_option_parser.h"

namespace kestrel {
namespace {

void Usage(const std::string& me) {
  fprintf(stderr,
          "Usage: %s [OPTION]... PID DUMP_FILE\n"
          "Write a minidump of the process PID to DUMP_FILE.\n"
          "\n"
          "  -s, --suspend            suspend the process while it is read\n"
          "      --annotation=K=V     add a process annotation (repeatable)\n"
          "      --exception-information-address=ADDRESS\n"
          "                           address of the process's exception record\n"
          "                           (pointers and thread id) of a crash to include\n"
          "      --help               display this help and exit\n",
          me.c_str());
}

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  if (errno || *end || text[0] == '-') return false;
  *value = parsed;
  return true;
}

// Every dump carries an identifier, so that readers can tell dumps apart and
// the crash-info stream is present.
bool RandomUUID(UUID* uuid) {
  uint8_t bytes[16];
  if (BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return false;
  }
  bytes[7] = (bytes[7] & 0x0F) | 0x40;  // version 4 in data_3's high nibble
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  uuid->InitializeFromBytes(bytes);
  return true;
}

int GenerateDumpMain(std::vector<std::string> arguments) {
  enum { kSuspend = 1, kAnnotation, kExceptionInformation, kHelp };
  static constexpr LongOption kOptions[] = {
      {"suspend", false, kSuspend},
      {"annotation", true, kAnnotation},
      {"exception-information-address", true, kExceptionInformation},
      {"help", false, kHelp},
  };
  // The short form of --suspend.
  for (std::string& argument : arguments) {
    if (argument == "-s") argument = "--suspend";
  }
  const std::string me = arguments[0];
  std::string diagnostics;
  LongOptionParser parser(&arguments, kOptions, false, &diagnostics);
  bool suspend = false;
  uint64_t exception_information = 0;
  std::map<std::string, std::string> annotations;
  for (;;) {
    std::string argument;
    int id = parser.Next(&argument);
    if (id == LongOptionParser::kEnd) break;
    switch (id) {
      case kSuspend:
        suspend = true;
        break;
      case kAnnotation: {
        size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
          fprintf(stderr, "%s: --annotation requires KEY=VALUE\n", me.c_str());
          return EXIT_FAILURE;
        }
        annotations[argument.substr(0, equals)] = argument.substr(equals + 1);
        break;
      }
      case kExceptionInformation:
        if (!ParseUnsigned(argument, &exception_information)) {
          fprintf(stderr, "%s: invalid exception information address: %s\n", me.c_str(),
                  argument.c_str());
          return EXIT_FAILURE;
        }
        break;
      case kHelp:
        Usage(me);
        return EXIT_SUCCESS;
      default:
        fputs(diagnostics.c_str(), stderr);
        Usage(me);
        return EXIT_FAILURE;
    }
  }
  std::vector<std::string> operands(arguments.begin() + parser.first_non_option(), arguments.end());
  if (operands.size() != 2) {
    fprintf(stderr, "%s: expected PID and DUMP_FILE\n", me.c_str());
    Usage(me);
    return EXIT_FAILURE;
  }
  uint64_t pid;
  if (!ParseUnsigned(operands[0], &pid) || pid == 0 || pid > 0xFFFFFFFFu) {
    fprintf(stderr, "%s: invalid process id: %s\n", me.c_str(), operands[0].c_str());
    return EXIT_FAILURE;
  }

  base::win::ScopedHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid)));
  if (!process.is_valid()) {
    fprintf(stderr, "%s: cannot open process %llu (error %lu)\n", me.c_str(),
            static_cast<unsigned long long>(pid), GetLastError());
    return EXIT_FAILURE;
  }

  FileWriter file;
  if (!file.Open(base::UTF8ToWide(operands[1]), FileWriteMode::kTruncateOrCreate)) {
    fprintf(stderr, "%s: cannot create %s (error %lu)\n", me.c_str(), operands[1].c_str(),
            GetLastError());
    return EXIT_FAILURE;
  }

  std::unique_ptr<ScopedProcessSuspend> suspension;
  if (suspend) suspension = std::make_unique<ScopedProcessSuspend>(process.Get());

  ProcessSnapshotWin snapshot;
  if (!snapshot.Initialize(
          process.Get(),
          suspend ? ProcessSuspensionState::kSuspended : ProcessSuspensionState::kRunning,
          exception_information, 0)) {
    fprintf(stderr, "%s: cannot read process %llu\n", me.c_str(),
            static_cast<unsigned long long>(pid));
    return EXIT_FAILURE;
  }
  UUID report_id;
  if (RandomUUID(&report_id)) snapshot.SetReportID(report_id);
  snapshot.SetAnnotationsSimpleMap(annotations);

  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  if (!writer.WriteEverything(&file)) {
    fprintf(stderr, "%s: writing %s failed\n", me.c_str(), operands[1].c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace kestrel

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(base::WideToUTF8(argv[i]));
  return kestrel::GenerateDumpMain(std::move(arguments));
}
