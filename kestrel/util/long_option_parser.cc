/*
 * Walks the argument vector one option per call to Next and returns its id, an error or the end.
 * Non-options met on the way are taken out of the vector and put back only by Finish, so the
 * vector is complete again only after kEnd. The caller's vector, option table and diagnostics
 * string are used in place and must outlive the parser.
 */
#include "kestrel/util/long_option_parser.h"

namespace kestrel {
namespace {

// A lone "-" counts as a non-option; "--" passes and is handled in Next.
bool IsOption(const std::string& element) { return element.size() > 1 && element[0] == '-'; }

}  // namespace

LongOptionParser::LongOptionParser(std::vector<std::string>* arguments,
                                   std::span<const LongOption> options, bool posixly_correct,
                                   std::string* diagnostics)
    : arguments_(arguments),
      options_(options),
      posixly_correct_(posixly_correct),
      diagnostics_(diagnostics) {}

void LongOptionParser::Diagnose(const std::string& text) {
  *diagnostics_ += (*arguments_)[0] + ": " + text;
}

// From "prog a --x b", where --x takes no argument, a and b are set aside and inserted at index 2,
// giving "prog --x a b". next_ then stays on the first non-option.
int LongOptionParser::Finish() {
  arguments_->insert(arguments_->begin() + static_cast<ptrdiff_t>(next_), skipped_.begin(),
                     skipped_.end());
  skipped_.clear();
  finished_ = true;
  return kEnd;
}

int LongOptionParser::Next(std::string* argument) {
  std::vector<std::string>& args = *arguments_;
  argument->clear();
  // Later calls must not scan the non-options that Finish put back.
  if (finished_) return kEnd;
  while (next_ < args.size() && !IsOption(args[next_])) {
    if (posixly_correct_) return Finish();
    skipped_.push_back(std::move(args[next_]));
    args.erase(args.begin() + static_cast<ptrdiff_t>(next_));
  }
  if (next_ >= args.size()) return Finish();
  const std::string element = args[next_];
  if (element == "--") {
    args.erase(args.begin() + static_cast<ptrdiff_t>(next_));
    return Finish();
  }
  // Stepping past the element before checking it lets the caller go on after kError.
  ++next_;

  if (element[1] != '-') {
    Diagnose(std::string("invalid option -- `-") + element[1] + "'\n");
    return kError;
  }
  const std::string_view body = std::string_view(element).substr(2);
  const size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);

  const LongOption* found = nullptr;
  const LongOption* second = nullptr;
  for (const LongOption& option : options_) {
    const std::string_view candidate(option.name);
    // An exact name wins even after two prefix matches, so an option whose name begins another's
    // can still be chosen.
    if (candidate == name) {
      found = &option;
      second = nullptr;
      break;
    }
    // With options "abc" and "abd", "--ab" matches both and is ambiguous, while "--abc" is exact.
    // The name test keeps "--=x" from matching every option.
    if (!name.empty() && candidate.substr(0, name.size()) == name) {
      if (!found) {
        found = &option;
      } else if (!second) {
        second = &option;
      }
    }
  }
  if (found && second) {
    Diagnose("option `" + element + "' is ambiguous (could be `--" + found->name + "' or `--" +
             second->name + "')\n");
    return kError;
  }
  if (!found) {
    // No single-letter options exist, so the cluster fails at its first letter.
    Diagnose(std::string("invalid option -- `-") + (body.empty() ? '-' : body[0]) + "'\n");
    return kError;
  }
  // The next element is taken as the argument whatever it looks like, even "--" or another option.
  // Text after "=" may be empty and still counts as an argument.
  if (found->takes_argument) {
    if (equals != std::string_view::npos) {
      *argument = std::string(body.substr(equals + 1));
    } else if (next_ < args.size()) {
      *argument = args[next_++];
    } else {
      Diagnose(std::string("argument required for option `") + "--" + found->name + "'\n");
      return kError;
    }
  } else if (equals != std::string_view::npos) {
    Diagnose(std::string("option `--") + found->name + "' doesn't allow an argument\n");
    return kError;
  }
  return found->id;
}

}  // namespace kestrel
