// generate_dump: writes a minidump of a running process through the same
// snapshot and writer as the crash handler.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "kestrel/minidump/minidump_file_writer.h"
#include "kestrel/snapshot/win/process_reader_win.h"
#include "kestrel/snapshot/win/process_snapshot_win.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/long_option_parser.h"

namespace kestrel {
namespace {

// Written, but some of the target's memory went out as filler.
constexpr int kExitIncomplete = 3;

// Goes to stderr even for --help. The partial-dump status is filled in from kExitIncomplete, so
// the text follows the constant.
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
          "      --help               display this help and exit\n"
          "\n"
          "PID is a decimal process id. The dump is written beside DUMP_FILE under a\n"
          "temporary name and renamed over DUMP_FILE only when complete.\n"
          "\n"
          "Exit status: 0 when the dump is complete; %d when it was written but some\n"
          "memory could not be read (the process changed or ended under the dump; the\n"
          "count is printed, and those ranges hold 0xFE) or some threads are left out\n"
          "(their registers did not come in time; their ids are printed); 1 on any\n"
          "other failure, when DUMP_FILE is left as it was. The process runs again\n"
          "on every way out.\n",
          me.c_str(), kExitIncomplete);
}

// The dump under a temporary name: removed unless committed over the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Not copyable: two objects with one path would both try to delete it when destroyed.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Runs on every return from GenerateDumpMain once the object exists, which is how a failed dump
  // leaves no partial file behind. The writer is closed first so that its own open handle does not
  // stand in the way of the delete.
  ~TemporaryFile() {
    writer_.Close();
    if (!committed_) DeleteFileW(path_.c_str());
  }

  // Truncates a file of the same name, such as one left by an earlier run that was killed.
  bool Open() { return writer_.Open(path_, FileWriteMode::kTruncateOrCreate); }
  FileWriter* writer() { return &writer_; }
  // Closes the writer before the rename, so nothing more can be written afterwards. If the move
  // fails, committed_ stays false and the destructor removes the temporary file, leaving the
  // target as it was. After a commit the destructor calls Close() a second time, so Close() has to
  // tolerate that.
  bool CommitTo(const std::filesystem::path& target) {
    writer_.Close();
    committed_ = MoveFileExW(path_.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    return committed_;
  }

 private:
  std::filesystem::path path_;
  FileWriter writer_;
  bool committed_ = false;
};

// Base 0 lets the prefix choose the base: "32", "0x20" and "040" all give 32. *value is written
// only on success, so a caller's default survives a failure.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a failure here.
  errno = 0;
  unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  // A nonzero *end means text is left over, as in "12x". The minus sign needs its own test because
  // strtoull accepts "-1" and wraps it to 0xffffffffffffffff.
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
  // Keeps the low four random bits and sets the high four: 0xB7 becomes 0x47.
  bytes[7] = (bytes[7] & 0x0F) | 0x40;  // version 4 in data_3's high nibble
  // Sets the top two bits to binary 10, the RFC 4122 variant: 0xC5 becomes 0x85.
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  uuid->InitializeFromBytes(bytes);
  return true;
}

// Parses the options, opens the target process and a temporary file, takes the snapshot, writes it
// and renames the result into place. The locals are destroyed in reverse order, so on an early
// return the suspension ends before the temporary file is removed and the process handle is
// closed.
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
    // Tested outside the switch, where break leaves the loop; inside the switch it would only end
    // the case.
    if (id == LongOptionParser::kEnd) break;
    switch (id) {
      case kSuspend:
        suspend = true;
        break;
      case kAnnotation: {
        // Splits at the first equals sign, so "a=b=c" sets "a" to "b=c". "a=" stores an empty
        // value, while "=b" is refused because the key would be empty. A repeated key keeps its
        // last value.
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
  // Valid only after the loop above has reached kEnd, when the parser knows where the operands
  // begin.
  std::vector<std::string> operands(arguments.begin() + parser.first_non_option(), arguments.end());
  if (operands.size() != 2) {
    fprintf(stderr, "%s: expected PID and DUMP_FILE\n", me.c_str());
    Usage(me);
    return EXIT_FAILURE;
  }
  // Decimal only: "040" and "0x20" are not process 32.
  const std::optional<uint32_t> pid = base::DecimalToUint32(std::string_view(operands[0]));
  // Zero is refused as well as unparsable text, since OpenProcess cannot open process 0.
  if (!pid || *pid == 0) {
    fprintf(stderr, "%s: invalid process id: %s\n", me.c_str(), operands[0].c_str());
    return EXIT_FAILURE;
  }

  base::win::ScopedHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, *pid));
  if (!process.is_valid()) {
    fprintf(stderr, "%s: cannot open process %u (error %lu)\n", me.c_str(), *pid, GetLastError());
    return EXIT_FAILURE;
  }

  // Nothing at DUMP_FILE is touched until a whole dump is there to replace it.
  const std::filesystem::path target = base::UTF8ToWide(operands[1]);
  std::filesystem::path temporary = target;
  // "crash.dmp" becomes "crash.dmp.1234.tmp" when this tool runs as process 1234. The name stays
  // in the target's folder, so the final rename does not cross volumes, and the process id keeps
  // simultaneous runs apart.
  temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  TemporaryFile file(temporary);
  if (!file.Open()) {
    fprintf(stderr, "%s: cannot create %s (error %lu)\n", me.c_str(), operands[1].c_str(),
            GetLastError());
    return EXIT_FAILURE;
  }

  // Declared after the process handle, so it is destroyed before that handle closes. It stays null
  // without --suspend, and the reset() further down then does nothing.
  std::unique_ptr<ScopedProcessSuspend> suspension;
  if (suspend) suspension = std::make_unique<ScopedProcessSuspend>(process.Get());

  ProcessSnapshotWin snapshot;
  // The state passed here has to agree with whether the suspension above was taken.
  // exception_information is still 0 when the option was not given.
  if (!snapshot.Initialize(
          process.Get(),
          suspend ? ProcessSuspensionState::kSuspended : ProcessSuspensionState::kRunning,
          exception_information, 0)) {
    fprintf(stderr, "%s: cannot read process %u\n", me.c_str(), *pid);
    return EXIT_FAILURE;
  }
  UUID report_id;
  // A failure of the random generator does not stop the dump; the report id is then simply not set
  // here.
  if (RandomUUID(&report_id)) snapshot.SetReportID(report_id);
  snapshot.SetAnnotationsSimpleMap(annotations);

  MinidumpFileWriter writer;
  // The report id and annotations are set before this call, so the writer is given a snapshot that
  // already has them.
  writer.InitializeFromSnapshot(&snapshot);
  const bool written = writer.WriteEverything(file.writer());
  suspension.reset();  // the target runs again before anything else can fail
  if (!written) {
    fprintf(stderr, "%s: writing %s failed\n", me.c_str(), operands[1].c_str());
    return EXIT_FAILURE;
  }
  if (!file.CommitTo(target)) {
    fprintf(stderr, "%s: cannot replace %s (error %lu)\n", me.c_str(), operands[1].c_str(),
            GetLastError());
    return EXIT_FAILURE;
  }
  // Asked only after the commit: unreadable ranges and missing threads change the exit status and
  // add a message, but the dump stays in place.
  const size_t unreadable = writer.UnreadableMemoryRanges();
  if (unreadable) {
    fprintf(stderr, "%s: %zu memory ranges could not be read and are filled with 0xFE\n",
            me.c_str(), unreadable);
  }
  const std::vector<uint64_t>& left_out = snapshot.ThreadsWithoutContext();
  if (!left_out.empty()) {
    std::string ids;
    for (uint64_t id : left_out) ids += " " + std::to_string(id);
    fprintf(stderr, "%s: %zu threads are left out, their registers could not be read in time:%s\n",
            me.c_str(), left_out.size(), ids.c_str());
  }
  // Parsed as (unreadable || !left_out.empty()) ? ... : ..., so either shortfall alone gives
  // kExitIncomplete.
  return unreadable || !left_out.empty() ? kExitIncomplete : EXIT_SUCCESS;
}

}  // namespace
}  // namespace kestrel

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  // Everything up to the file name is handled as UTF-8; GenerateDumpMain turns the dump path back
  // into wide characters.
  for (int i = 0; i < argc; ++i) arguments.push_back(base::WideToUTF8(argv[i]));
  return kestrel::GenerateDumpMain(std::move(arguments));
}
