// The long-option form of the standard command-line option parser: long
// options only, unique abbreviations, "=" or next-element arguments, "--" ends
// the options, and non-options moved behind the options unless
// POSIXLY_CORRECT is set. Diagnostics are appended, prefixed with argv[0].
#ifndef KESTREL_UTIL_LONG_OPTION_PARSER_H_
#define KESTREL_UTIL_LONG_OPTION_PARSER_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct LongOption {
  const char* name;
  bool takes_argument;
  int id;
};

class LongOptionParser {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kError = '?';

  // ARGUMENTS holds the program first. It is reordered in place: options
  // first, then the non-options in their order; a "--" is removed.
  LongOptionParser(std::vector<std::string>* arguments, std::span<const LongOption> options,
                   bool posixly_correct, std::string* diagnostics);
  LongOptionParser(const LongOptionParser&) = delete;
  LongOptionParser& operator=(const LongOptionParser&) = delete;

  // The next option's id (its argument in ARGUMENT), kEnd or kError.
  int Next(std::string* argument);

  // After kEnd: the index of the first element that is not an option.
  size_t first_non_option() const { return next_; }

 private:
  // Puts the non-options taken out so far back at the current position.
  int Finish();
  void Diagnose(const std::string& text);

  std::vector<std::string>* arguments_;
  std::span<const LongOption> options_;
  bool posixly_correct_;
  std::string* diagnostics_;
  size_t next_ = 1;
  bool finished_ = false;
  std::vector<std::string> skipped_;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_LONG_OPTION_PARSER_H_
