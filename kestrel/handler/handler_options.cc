/*
 * Turns the handler's argument vector into either a checked set of options or an exit code with
 * text to print. The parser hands ParseHandlerOptions one option id and value at a time, and these
 * collect in a local Options; help, version or a value that cannot be parsed ends the run at once.
 * Rules that span several options wait until after the loop, because options may come in any
 * order. The Options move into the result as the last step, so a caller that finds `options` set
 * has a configuration that passed those rules.
 */
#include "kestrel/handler/handler_options.h"

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/util/long_option_parser.h"

namespace kestrel {
namespace {

// Each id needs an entry in kOptions and a case in ParseHandlerOptions; an id without a case would
// land in the default branch and fail the parse.
enum OptionId {
  kOptionAnnotation = 1,
  kOptionAttachment,
  kOptionDatabase,
  kOptionInitialClientData,
  kOptionMetricsDir,
  kOptionMonitorSelf,
  kOptionMonitorSelfAnnotation,
  kOptionMonitorSelfArgument,
  kOptionNoIdentifyClientViaUrl,
  kOptionNoPeriodicTasks,
  kOptionNoRateLimit,
  kOptionNoUploadGzip,
  kOptionPipeName,
  kOptionUrl,
  kOptionHelp,
  kOptionVersion,
};

// The flag says whether the option takes a value. Names may be abbreviated on the command line, so
// a new name that shares a prefix with an old one can make a short form ambiguous that worked
// before.
constexpr LongOption kOptions[] = {
    {"annotation", true, kOptionAnnotation},
    {"attachment", true, kOptionAttachment},
    {"database", true, kOptionDatabase},
    {"initial-client-data", true, kOptionInitialClientData},
    {"metrics-dir", true, kOptionMetricsDir},
    {"monitor-self", false, kOptionMonitorSelf},
    {"monitor-self-annotation", true, kOptionMonitorSelfAnnotation},
    {"monitor-self-argument", true, kOptionMonitorSelfArgument},
    {"no-identify-client-via-url", false, kOptionNoIdentifyClientViaUrl},
    {"no-periodic-tasks", false, kOptionNoPeriodicTasks},
    {"no-rate-limit", false, kOptionNoRateLimit},
    {"no-upload-gzip", false, kOptionNoUploadGzip},
    {"pipe-name", true, kOptionPipeName},
    {"url", true, kOptionUrl},
    {"help", false, kOptionHelp},
    {"version", false, kOptionVersion},
};

// This is a format string with one %s for the program name, so a literal percent sign added to the
// text must be doubled.
constexpr char kUsage[] =
    "Usage: %s [OPTION]...\n"
    "Kestrel's exception handler server.\n"
    "\n"
    "      --annotation=KEY=VALUE  set a process annotation in each crash report\n"
    "      --attachment=FILE_PATH  attach specified file to each crash report\n"
    "                              at the time of the crash\n"
    "      --database=PATH         store the crash report database at PATH\n"
    "      --initial-client-data=HANDLE_request_crash_dump,\n"
    "                            HANDLE_request_non_crash_dump,\n"
    "                            HANDLE_non_crash_dump_completed,\n"
    "                            HANDLE_pipe,\n"
    "                            HANDLE_client_process,\n"
    "                            Address_crash_exception_information,\n"
    "                            Address_non_crash_exception_information,\n"
    "                            Address_debug_critical_section\n"
    "                              use precreated data to register initial client\n"
    "      --metrics-dir=DIR       store metrics files in DIR (only in Stratum)\n"
    "      --monitor-self          run a second handler to catch crashes in the first\n"
    "      --monitor-self-annotation=KEY=VALUE\n"
    "                              set a module annotation in the handler\n"
    "      --monitor-self-argument=ARGUMENT\n"
    "                              provide additional arguments to the second handler\n"
    "      --no-identify-client-via-url\n"
    "                              when uploading crash report, don't add\n"
    "                              client-identifying arguments to URL\n"
    "      --no-periodic-tasks     don't scan for new reports or prune the database\n"
    "      --no-rate-limit         don't rate limit crash uploads\n"
    "      --no-upload-gzip        don't use gzip compression when uploading\n"
    "      --pipe-name=PIPE        communicate with the client over PIPE\n"
    "      --url=URL               send crash reports to this Sorrel server URL,\n"
    "                              only if uploads are enabled for the database\n"
    "      --help                  display this help and exit\n"
    "      --version               output version information and exit\n";

// The four %s take the program name, bug address, library name and home page, in that order.
constexpr char kReportingTail[] = "\nReport %s bugs to\n%s\n%s home page: <%s>\n";
constexpr char kBugAddress[] = "https://bugs.orvane.example/kestrel";
constexpr char kHomePage[] = "https://orvane.example/kestrel";
constexpr char kLibraryName[] = "Kestrel";
constexpr char kVersion[] = "0.8.0";
constexpr char kVersionNotice[] = "Copyright 2026 The Orvane Browser Authors";

// Accepts both separators: "C:\o\h.exe" and "C:/o/h.exe" give "h.exe". A name without a separator
// comes back whole, and one that ends in a separator gives an empty string.
std::string ProgramName(const std::string& argv0) {
  const size_t slash = argv0.find_last_of("\\/");
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

ParsedOptions Fail(std::string output) {
  ParsedOptions parsed;
  parsed.exit_code = 1;
  parsed.output = std::move(output);
  return parsed;
}

// Shares exit code 1 with Fail; only the flag lets the caller tell a bad configuration from a
// command line that could not be parsed. The output may be empty when the reason has already been
// logged.
ParsedOptions Invalid(std::string output) {
  ParsedOptions parsed = Fail(std::move(output));
  parsed.invalid_configuration = true;
  return parsed;
}

}  // namespace

std::string UsageHint(const std::string& program, const std::string& message) {
  std::string text;
  if (!message.empty()) text = program + ": " + message + "\n";
  return text + "Try '" + program + " --help' for more information.\n";
}

bool AddKeyValueToMap(std::map<std::string, std::string>* map, const std::string& argument,
                      const char* option_name) {
  // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". "k=" is accepted with an
  // empty value, while "=x" is refused because its key would be empty.
  const size_t equals = argument.find('=');
  if (equals == std::string::npos || equals == 0) {
    LOG(ERROR) << option_name << " requires KEY=VALUE";
    return false;
  }
  const std::string key = argument.substr(0, equals);
  const auto [it, inserted] = map->emplace(key, argument.substr(equals + 1));
  if (!inserted) {
    LOG(WARNING) << option_name << " has duplicate key " << key << ", discarding value "
                 << it->second;
  }
  // A duplicate key also counts as success, so it does not end the parse.
  return true;
}

// The vector is taken by value because the parser works on it through a pointer and may reorder
// it; the caller's copy stays as it was.
ParsedOptions ParseHandlerOptions(std::vector<std::string> arguments, bool posixly_correct) {
  if (arguments.empty()) arguments.emplace_back("kestrel_handler");
  const std::string program = ProgramName(arguments[0]);
  Options options;
  std::string diagnostics;
  LongOptionParser parser(&arguments, kOptions, posixly_correct, &diagnostics);
  std::string argument;
  for (int id; (id = parser.Next(&argument)) != LongOptionParser::kEnd;) {
    // When an option is repeated, the last value wins for the plain strings and paths, attachments
    // and monitor-self arguments accumulate in order, and annotations keep the first value for a
    // key.
    switch (id) {
      case kOptionAnnotation:
        // The output is empty because AddKeyValueToMap has already logged the reason.
        if (!AddKeyValueToMap(&options.annotations, argument, "--annotation")) return Invalid("");
        break;
      case kOptionAttachment:
        options.attachments.emplace_back(base::UTF8ToWide(argument));
        break;
      case kOptionDatabase:
        options.database = base::UTF8ToWide(argument);
        break;
      case kOptionInitialClientData:
        if (!options.initial_client_data.InitializeFromString(argument)) {
          // Malformed client data counts as a parse failure, so invalid_configuration stays false
          // here.
          return Fail(UsageHint(program, "failed to parse --initial-client-data"));
        }
        break;
      case kOptionMetricsDir:
        options.metrics_dir = base::UTF8ToWide(argument);
        break;
      case kOptionMonitorSelf:
        options.monitor_self = true;
        break;
      case kOptionMonitorSelfAnnotation:
        if (!AddKeyValueToMap(&options.monitor_self_annotations, argument,
                              "--monitor-self-annotation")) {
          return Invalid("");
        }
        break;
      case kOptionMonitorSelfArgument:
        options.monitor_self_arguments.push_back(argument);
        break;
      case kOptionNoIdentifyClientViaUrl:
        options.identify_client_via_url = false;
        break;
      case kOptionNoPeriodicTasks:
        options.periodic_tasks = false;
        break;
      case kOptionNoRateLimit:
        options.rate_limit = false;
        break;
      case kOptionNoUploadGzip:
        options.upload_gzip = false;
        break;
      case kOptionPipeName:
        options.pipe_name = argument;
        break;
      case kOptionUrl:
        options.url = argument;
        break;
      // Returns with exit code 0 and no options before the required options are checked, so --help
      // works alone. Arguments after it are not looked at, but an error in front of it is reported
      // first.
      case kOptionHelp: {
        ParsedOptions parsed;
        parsed.output = base::StringPrintf(kUsage, program.c_str()) +
                        base::StringPrintf(kReportingTail, program.c_str(), kBugAddress,
                                           kLibraryName, kHomePage);
        return parsed;
      }
      case kOptionVersion: {
        ParsedOptions parsed;
        parsed.output = base::StringPrintf("%s (%s) %s\n%s\n", program.c_str(), kLibraryName,
                                           kVersion, kVersionNotice);
        return parsed;
      }
      // Reached when the parser rejects an argument. Its own message is in `diagnostics`, so
      // UsageHint gets no message and adds only the pointer to --help.
      default:
        return Fail(diagnostics + UsageHint(program, ""));
    }
  }

  // This check and the next one together demand exactly one way to reach the client. An empty pipe
  // name counts as absent, so "--pipe-name=" does not satisfy them.
  if (options.initial_client_data.is_valid() && !options.pipe_name.empty()) {
    return Invalid(UsageHint(program, "--initial-client-data and --pipe-name are incompatible"));
  }
  if (!options.initial_client_data.is_valid() && options.pipe_name.empty()) {
    return Invalid(UsageHint(program, "--initial-client-data or --pipe-name is required"));
  }
  if (options.database.empty()) return Invalid(UsageHint(program, "--database is required"));
  // Anything left behind the options is a stray argument: in "h.exe --pipe-name=p stray
  // --database=d" the stray word moves to index 3 of 4, and 3 != 4 fails. With posixly_correct
  // parsing stops at "stray", so --database is never read and the check above reports that
  // instead.
  if (parser.first_non_option() != arguments.size()) return Invalid(UsageHint(program, ""));

  ParsedOptions parsed;
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace kestrel
