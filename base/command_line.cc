// The parsing and writing of command lines; they take no OS call (the
// process's text and the system's splitter are in command_line_win.cc).
#include "base/command_line.h"

#include <algorithm>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

// SwitchPrefixLength spells out the same prefixes itself, so a change here must be made there too.
// The first entry is the one AppendSwitchNative adds to a bare name.
constexpr std::wstring_view kSwitchPrefixes[] = {L"--", L"-", L"/"};
constexpr std::wstring_view kSwitchTerminator = L"--";
constexpr wchar_t kSwitchValueSeparator = L'=';
constexpr std::string_view kSingleArgument = "single-argument";

// Owned here: Init allocates it and ResetForTesting deletes it. Null means not yet initialized.
CommandLine* g_current_process_command_line = nullptr;

// Tests the longer prefix first, since "--x" also begins with "-": that gives 2, while "-x" and
// "/x" give 1.
template <typename Char>
size_t SwitchPrefixLength(std::basic_string_view<Char> text) {
  if (text.size() >= 2 && text[0] == '-' && text[1] == '-') return 2;
  if (!text.empty() && (text[0] == '-' || text[0] == '/')) return 1;
  return 0;
}

// Views into the element given to IsSwitch, valid only as long as it is. The text keeps its
// prefix: "--a=b=c" splits into "--a" and "b=c". has_value tells "--a=" from "--a".
struct ParsedSwitch {
  std::wstring_view text;   // up to the first "="
  std::wstring_view value;  // after the first "="
  bool has_value = false;
};

// The element is a switch when it has a prefix and more than the prefix.
bool IsSwitch(std::wstring_view element, ParsedSwitch* parsed) {
  const size_t prefix = SwitchPrefixLength(element);
  if (prefix == 0 || prefix == element.size()) return false;
  // No prefix contains "=", so the whole element can be searched; "--=x" counts as a switch with
  // an empty name.
  const size_t equals = element.find(kSwitchValueSeparator);
  parsed->text = element.substr(0, equals);
  parsed->has_value = equals != std::wstring_view::npos;
  parsed->value = parsed->has_value ? element.substr(equals + 1) : std::wstring_view();
  return true;
}

bool NeedsQuotes(std::wstring_view text, std::wstring_view specials) {
  return text.find_first_of(specials) != std::wstring_view::npos;
}

}  // namespace

std::wstring QuoteForCommandLineToArgvW(std::wstring_view text) {
  // An empty argument would vanish on the way back; "" keeps it.
  if (text.empty()) return L"\"\"";
  if (!NeedsQuotes(text, L" \t\\\"")) return std::wstring(text);
  std::wstring out = L"\"";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == L'\\') {
      size_t run = 0;
      while (i + run < text.size() && text[i + run] == L'\\') ++run;
      const bool before_quote = i + run == text.size() || text[i + run] == L'"';
      out.append(before_quote ? run * 2 : run, L'\\');
      i += run;
    } else if (text[i] == L'"') {
      out += L"\\\"";
      ++i;
    } else {
      out.push_back(text[i++]);
    }
  }
  out.push_back(L'"');
  return out;
}

bool IsSwitchNameValid(std::string_view name) { return ToLowerASCII(name) == name; }

// argv_ starts with one empty element, so index 0 exists for the program and begin_args_ can start
// at 1.
CommandLine::CommandLine(NoProgram) : argv_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1) { SetProgram(program); }

CommandLine::CommandLine(const StringVector& argv) : argv_(1) { InitFromArgv(argv); }

CommandLine::CommandLine(const CommandLine&) = default;
CommandLine& CommandLine::operator=(const CommandLine&) = default;

CommandLine::CommandLine(CommandLine&& other) noexcept
    : has_single_argument_switch_(other.has_single_argument_switch_),
      argv_(std::move(other.argv_)),
      switches_(std::move(other.switches_)),
      begin_args_(other.begin_args_) {
  // A moved-from vector may lack even the program slot that other methods index, so the source is
  // reset to the state of a new NO_PROGRAM object.
  other = CommandLine(NO_PROGRAM);
}

CommandLine& CommandLine::operator=(CommandLine&& other) noexcept {
  if (this == &other) return *this;
  raw_command_line_string_ = {};
  has_single_argument_switch_ = other.has_single_argument_switch_;
  argv_ = std::move(other.argv_);
  switches_ = std::move(other.switches_);
  begin_args_ = other.begin_args_;
  other.raw_command_line_string_ = {};
  other.has_single_argument_switch_ = false;
  other.argv_ = StringVector(1);
  other.switches_.clear();
  other.begin_args_ = 1;
  return *this;
}

CommandLine::~CommandLine() = default;

bool CommandLine::Init(int, const char* const*) {
  if (g_current_process_command_line) return false;
  g_current_process_command_line = new CommandLine(NO_PROGRAM);
  g_current_process_command_line->ParseFromString(ProcessCommandLineText());
  return true;
}

CommandLine* CommandLine::ForCurrentProcess() { return g_current_process_command_line; }

bool CommandLine::InitializedForCurrentProcess() {
  return g_current_process_command_line != nullptr;
}

void CommandLine::ResetForTesting() {
  delete g_current_process_command_line;
  g_current_process_command_line = nullptr;
}

CommandLine CommandLine::FromString(std::wstring_view command_line) {
  CommandLine result(NO_PROGRAM);
  result.ParseFromString(command_line);
  return result;
}

void CommandLine::ParseFromString(std::wstring_view command_line) {
  const std::wstring text(TrimWhitespace(command_line));
  // Blank input leaves the object as it was instead of emptying it.
  if (text.empty()) return;
  // This only views the local text, so it must be cleared before the text goes away. While it is
  // set, AppendSwitchesAndArguments knows that the raw text is at hand and may honour the
  // single-argument switch.
  raw_command_line_string_ = text;

  InitFromArgv(SplitCommandLineText(text));
  raw_command_line_string_ = {};
}

// Resets everything but the raw view, which ParseFromString has set for the pass over the
// elements. An empty vector gives an empty program.
void CommandLine::InitFromArgv(const StringVector& argv) {
  argv_ = StringVector(1);
  switches_.clear();
  begin_args_ = 1;
  has_single_argument_switch_ = false;
  SetProgram(argv.empty() ? FilePath() : FilePath(argv[0]));
  AppendSwitchesAndArguments(argv, 1);
}

FilePath CommandLine::GetProgram() const { return FilePath(argv_[0]); }

void CommandLine::SetProgram(const FilePath& program) {
  argv_[0] = std::wstring(TrimWhitespace(program.wstring()));
}

bool CommandLine::HasSwitch(std::string_view switch_string) const {
  // Stored keys are lower case and the lookup is exact, so a name with capitals could never match;
  // the check makes that mistake fatal.
  CHECK(IsSwitchNameValid(switch_string));
  return switches_.find(switch_string) != switches_.end();
}

CommandLine::StringType CommandLine::GetSwitchValueNative(std::string_view switch_string) const {
  CHECK(IsSwitchNameValid(switch_string));
  auto it = switches_.find(switch_string);
  // An absent switch and one without a value both give empty text; HasSwitch tells them apart.
  return it == switches_.end() ? StringType() : it->second;
}

std::string CommandLine::GetSwitchValueASCII(std::string_view switch_string) const {
  const StringType value = GetSwitchValueNative(switch_string);
  return IsStringASCII(value) ? WideToASCII(value) : std::string();
}

FilePath CommandLine::GetSwitchValuePath(std::string_view switch_string) const {
  return FilePath(GetSwitchValueNative(switch_string));
}

void CommandLine::AppendSwitch(std::string_view switch_string) {
  AppendSwitchNative(switch_string, L"");
}

// Records the switch twice: in the map under its lower-case name without prefix, where a repeat
// replaces the value, and as an element of argv_, where repeats are kept. The caller's prefix
// stays in the element, so "-Foo" with value "1" gives the key "foo" and the element "-foo=1".
void CommandLine::AppendSwitchNative(std::string_view switch_string, std::wstring_view value) {
  const std::string lowered = ToLowerASCII(switch_string);
  const size_t prefix = SwitchPrefixLength(std::string_view(lowered));
  switches_[lowered.substr(prefix)] = StringType(value);

  StringType element = UTF8ToWide(lowered);
  if (prefix == 0) element.insert(0, kSwitchPrefixes[0]);
  // The "=" stays when the form would not read back as this switch without
  // it: a bare prefix is an argument (or the "--" that ends switches), and
  // parsing trims white space off the end.
  if (!value.empty() || prefix == lowered.size() || TrimWhitespace(element) != element) {
    element.push_back(kSwitchValueSeparator);
    element.append(value);
  }
  // Inserting at begin_args_ keeps the order program, switches, arguments even when an argument
  // came first: "p x --a" is stored as p, --a, x.
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(begin_args_), std::move(element));
  ++begin_args_;
}

void CommandLine::AppendSwitchASCII(std::string_view switch_string, std::string_view value) {
  AppendSwitchNative(switch_string, UTF8ToWide(value));
}

void CommandLine::AppendSwitchPath(std::string_view switch_string, const FilePath& path) {
  AppendSwitchNative(switch_string, path.wstring());
}

void CommandLine::AppendArgNative(std::wstring_view value) { argv_.emplace_back(value); }

void CommandLine::RemoveSwitch(std::string_view switch_key_without_prefix) {
  CHECK(IsSwitchNameValid(switch_key_without_prefix));
  auto it = switches_.find(switch_key_without_prefix);
  if (it == switches_.end()) return;
  switches_.erase(it);

  const std::wstring key = UTF8ToWide(switch_key_without_prefix);
  // Only the switch range is searched, so an argument that looks like the switch, such as one
  // after "--", survives.
  const auto first = argv_.begin() + 1;
  const auto last = argv_.begin() + static_cast<ptrdiff_t>(begin_args_);
  // The elements to keep move to the front in their order, and repeats of the switch fall behind
  // them whatever their prefix or value: removing "a" from --a=1, -b, /a leaves -b.
  const auto kept_end = std::stable_partition(first, last, [&key](const StringType& element) {
    std::wstring_view text(element);
    const size_t prefix = SwitchPrefixLength(text);
    if (prefix == 0 || text.size() <= prefix) return true;
    text.remove_prefix(prefix);
    return text.substr(0, text.find(kSwitchValueSeparator)) != key;
  });
  const size_t removed = static_cast<size_t>(last - kept_end);
  // The map held the key, so at least one element must match; zero means that the map and argv_
  // disagree.
  CHECK_GT(removed, 0u);
  argv_.erase(kept_end, last);
  begin_args_ -= removed;
}

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + static_cast<ptrdiff_t>(begin_args_), argv_.end());
}

void CommandLine::AppendSwitchesAndArguments(const StringVector& argv, size_t first) {
  bool parse_switches = true;
  const bool parsing_from_string = !raw_command_line_string_.empty();
  for (size_t i = first; i < argv.size(); ++i) {
    const StringType element(TrimWhitespace(argv[i]));
    // Once the terminator is seen the flag stays false, so it and all that follows become
    // arguments: "--a -- --b" gives one switch and the arguments "--" and "--b".
    parse_switches &= element != kSwitchTerminator;
    ParsedSwitch parsed;
    if (parse_switches && IsSwitch(element, &parsed)) {
      const std::wstring_view key = parsed.text.substr(SwitchPrefixLength(parsed.text));
      // Compared before the name is lowered, so only the lower-case spelling is honoured. The
      // elements after it are not visited, because the raw text supplies the rest.
      if (parsing_from_string && key == ASCIIToWide(kSingleArgument)) {
        ParseAsSingleArgument(StringType(parsed.text));
        return;
      }
      AppendSwitchNative(WideToUTF8(parsed.text), parsed.value);
    } else {
      AppendArgNative(element);
    }
  }
}

// Takes what follows the switch and one separator from the raw text, unsplit, so that its quotes
// and spaces survive. Arguments gathered before it are dropped, and switches stay.
void CommandLine::ParseAsSingleArgument(const StringType& single_arg_switch) {
  argv_.resize(begin_args_);
  const std::wstring_view raw = raw_command_line_string_;
  const size_t n = raw.size();
  const size_t first_non_space = raw.find_first_not_of(L' ');
  if (first_non_space == std::wstring_view::npos) return;
  const bool quoted = raw[first_non_space] == L'"';
  // Skips the program, so that the switch's text inside a path is not matched. The 2 covers both
  // quotes: for "C:\a b" in quotes at the very start, the program has 6 characters and start is 8,
  // just past the closing quote.
  size_t start = first_non_space + argv_[0].size() + (quoted ? 2 : 0);
  if (start >= n) return;
  if (quoted && raw[start - 1] != L'"') {
    // The quoted program ended in white space that SetProgram trimmed: find
    // the real closing quote instead of guessing.
    const size_t close = raw.find(L'"', first_non_space + 1);
    if (close == std::wstring_view::npos) return;
    start = close + 1;
    if (start >= n) return;
  }
  const size_t found = raw.find(single_arg_switch, start);
  if (found == std::wstring_view::npos) return;
  // The extra 1 steps over the separator. When nothing follows it, no argument is added and the
  // flag stays false.
  const size_t argument = found + single_arg_switch.size() + 1;
  if (argument >= n) return;
  has_single_argument_switch_ = true;
  argv_.emplace_back(raw.substr(argument));
}

// Follows the terminator just as parsing does, so that an element after "--" is written as an
// argument even if it looks like a switch.
CommandLine::StringType CommandLine::GetArgumentsString() const {
  StringType out;
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const StringType& element = argv_[i];
    parse_switches &= element != kSwitchTerminator;
    if (i > 1) out.push_back(L' ');
    ParsedSwitch parsed;
    if (parse_switches && IsSwitch(element, &parsed)) {
      if (NeedsQuotes(parsed.text, L" \t\"")) {
        // Written plainly, such a switch would split into several elements.
        out += QuoteForCommandLineToArgvW(element);
        continue;
      }
      out.append(parsed.text);
      if (parsed.has_value) {
        out.push_back(kSwitchValueSeparator);
        // Only the value is quoted, so the element "--a=x y" is written as --a="x y".
        out += QuoteForCommandLineToArgvW(parsed.value);
      }
    } else if (has_single_argument_switch_) {
      // The switch itself was never stored, so it is written back here. Its argument goes out raw,
      // since added quotes would become part of it on the next parse.
      out += L"--";
      out += ASCIIToWide(kSingleArgument);
      out.push_back(L' ');
      out += element;
    } else {
      out += QuoteForCommandLineToArgvW(element);
    }
  }
  return out;
}

CommandLine::StringType CommandLine::GetCommandLineString() const {
  StringType out = QuoteForCommandLineToArgvW(argv_[0]);
  const StringType arguments = GetArgumentsString();
  if (!arguments.empty()) {
    out.push_back(L' ');
    out += arguments;
  }
  return out;
}

}  // namespace base
