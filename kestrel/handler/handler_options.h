// The crash handler's own command line: its options, their parsing and the
// texts it prints.
#ifndef KESTREL_HANDLER_HANDLER_OPTIONS_H_
#define KESTREL_HANDLER_HANDLER_OPTIONS_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/util/initial_client_data.h"

namespace kestrel {

struct Options {
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> monitor_self_annotations;
  std::string url;
  std::filesystem::path database;
  std::filesystem::path metrics_dir;
  std::vector<std::string> monitor_self_arguments;
  std::string pipe_name;
  InitialClientData initial_client_data;
  bool identify_client_via_url = true;
  bool monitor_self = false;
  bool periodic_tasks = true;
  bool rate_limit = true;
  bool upload_gzip = true;
  std::vector<std::filesystem::path> attachments;
};

// What parsing decided: go on with the options, or end with EXIT_CODE after
// the text in `output` (standard error) has been printed.
struct ParsedOptions {
  std::optional<Options> options;
  int exit_code = 0;
  std::string output;
  // The options parsed but do not make a valid handler configuration.
  bool invalid_configuration = false;
};

// ARGUMENTS holds argv[0] first. POSIXLY_CORRECT stops option parsing at the
// first non-option instead of moving non-options behind the options.
ParsedOptions ParseHandlerOptions(std::vector<std::string> arguments, bool posixly_correct);

// Splits KEY=VALUE at its first "=" into MAP; a second value for a key is
// dropped with a warning. False (and an error logged) without a key.
bool AddKeyValueToMap(std::map<std::string, std::string>* map, const std::string& argument,
                      const char* option_name);

// "%ls: %s\n" (when MESSAGE is not empty) and the pointer to --help.
std::string UsageHint(const std::string& program, const std::string& message);

}  // namespace kestrel

#endif  // KESTREL_HANDLER_HANDLER_OPTIONS_H_
