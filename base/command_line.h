// A process command line: program, switches and arguments, parsed the way the
// system's argument splitter does and written back so that it undoes exactly.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using FilePath = std::filesystem::path;

class CommandLine {
 public:
  using StringType = std::wstring;
  using StringVector = std::vector<StringType>;
  using SwitchMap = std::map<std::string, StringType, std::less<>>;

  enum NoProgram { NO_PROGRAM };
  explicit CommandLine(NoProgram);
  explicit CommandLine(const FilePath& program);
  explicit CommandLine(const StringVector& argv);
  CommandLine(const CommandLine&);
  CommandLine& operator=(const CommandLine&);
  CommandLine(CommandLine&& other) noexcept;
  CommandLine& operator=(CommandLine&& other) noexcept;
  ~CommandLine();

  // The process-wide instance, built from GetCommandLineW(); false if it exists.
  static bool Init(int argc, const char* const* argv);
  static CommandLine* ForCurrentProcess();
  static bool InitializedForCurrentProcess();
  // Tests only: forgets the process-wide instance.
  static void ResetForTesting();

  static CommandLine FromString(std::wstring_view command_line);

  void ParseFromString(std::wstring_view command_line);
  void InitFromArgv(const StringVector& argv);

  FilePath GetProgram() const;
  void SetProgram(const FilePath& program);

  bool HasSwitch(std::string_view switch_string) const;
  StringType GetSwitchValueNative(std::string_view switch_string) const;
  std::string GetSwitchValueASCII(std::string_view switch_string) const;
  FilePath GetSwitchValuePath(std::string_view switch_string) const;
  const SwitchMap& GetSwitches() const { return switches_; }

  void AppendSwitch(std::string_view switch_string);
  void AppendSwitchNative(std::string_view switch_string, std::wstring_view value);
  void AppendSwitchASCII(std::string_view switch_string, std::string_view value);
  void AppendSwitchPath(std::string_view switch_string, const FilePath& path);
  void AppendArgNative(std::wstring_view value);
  void RemoveSwitch(std::string_view switch_key_without_prefix);

  // Arguments (entries from begin_args_ on).
  StringVector GetArgs() const;
  const StringVector& argv() const { return argv_; }

  StringType GetArgumentsString() const;
  StringType GetCommandLineString() const;

  bool has_single_argument_switch() const { return has_single_argument_switch_; }

 private:
  // The system's (command_line_win.cc): this process's command line, and
  // the splitting of a text into its elements.
  static StringType ProcessCommandLineText();
  static StringVector SplitCommandLineText(const StringType& text);

  void AppendSwitchesAndArguments(const StringVector& argv, size_t first);
  void ParseAsSingleArgument(const StringType& single_arg_switch);

  std::wstring_view raw_command_line_string_;
  bool has_single_argument_switch_ = false;
  StringVector argv_;
  SwitchMap switches_;
  size_t begin_args_ = 1;
};

// Quotes so that CommandLineToArgvW yields the text back unchanged.
std::wstring QuoteForCommandLineToArgvW(std::wstring_view text);

// Names must be lower case: the program only uses lower-case constants.
bool IsSwitchNameValid(std::string_view name);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
