/*
 * Runs LongOptionParser over short argument vectors against one fixed option table. A helper
 * drives the parser until it ends or reports its first error and gathers options, leftovers and
 * messages into one value. One test compares the options and leftovers, the other the exact text
 * of the messages.
 */
#include "kestrel/util/long_option_parser.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

enum { kDatabase = 1, kNoRateLimit, kNoUploadGzip, kUrl, kMonitorSelf, kMonitorSelfArgument };
constexpr LongOption kOptions[] = {
    {"database", true, kDatabase},
    {"monitor-self", false, kMonitorSelf},
    {"monitor-self-argument", true, kMonitorSelfArgument},
    {"no-rate-limit", false, kNoRateLimit},
    {"no-upload-gzip", false, kNoUploadGzip},
    {"url", true, kUrl},
};

struct Parsed {
  std::vector<std::pair<int, std::string>> options;
  std::vector<std::string> rest;
  std::string diagnostics;
  bool error = false;
};

// Takes `args` by value because the parser works on the vector through a pointer and reorders it;
// first_non_option() is then an index into the changed vector, so `rest` is cut only after the
// loop.
Parsed Parse(std::vector<std::string> args, bool posixly_correct = false) {
  Parsed parsed;
  LongOptionParser parser(&args, kOptions, posixly_correct, &parsed.diagnostics);
  std::string argument;
  for (int id; (id = parser.Next(&argument)) != LongOptionParser::kEnd;) {
    if (id == LongOptionParser::kError) {
      // An error ends the parse at once: `rest` stays empty and `options` keeps what came before.
      parsed.error = true;
      return parsed;
    }
    parsed.options.emplace_back(id, argument);
  }
  parsed.rest.assign(args.begin() + static_cast<ptrdiff_t>(parser.first_non_option()), args.end());
  return parsed;
}

using Options = std::vector<std::pair<int, std::string>>;
using Strings = std::vector<std::string>;

TEST(LongOptionParserTest, ArgumentsAbbreviationsAndPermutation) {
  // "--data" abbreviates only "database" and takes the next element; the URL is split at its first
  // "=", so "?b=c" survives. The empty argument of the last option shows that the URL is not
  // carried over.
  Parsed p = Parse({"prog", "--data", "D", "x", "--url=http://a/?b=c", "y", "--monitor-self"});
  EXPECT_FALSE(p.error) << p.diagnostics;
  EXPECT_EQ(p.options, (Options{{kDatabase, "D"}, {kUrl, "http://a/?b=c"}, {kMonitorSelf, ""}}));
  EXPECT_EQ(p.rest, (Strings{"x", "y"}));

  // An exact name wins over the longer names it abbreviates.
  p = Parse({"prog", "--monitor-self", "--monitor-self-arg=--x"});
  EXPECT_EQ(p.options, (Options{{kMonitorSelf, ""}, {kMonitorSelfArgument, "--x"}}));

  // "--" ends the options and is consumed; what follows is not parsed.
  p = Parse({"prog", "a", "--no-rate-limit", "--", "--url", "b"});
  EXPECT_EQ(p.options, (Options{{kNoRateLimit, ""}}));
  EXPECT_EQ(p.rest, (Strings{"a", "--url", "b"}));

  // Here the first non-option, "a", ends the parsing, so the option after it is left over
  // unparsed.
  p = Parse({"prog", "a", "--no-rate-limit"}, /*posixly_correct=*/true);
  EXPECT_TRUE(p.options.empty());
  EXPECT_EQ(p.rest, (Strings{"a", "--no-rate-limit"}));
}

TEST(LongOptionParserTest, DiagnosticsNameTheProgramAndTheProblem) {
  struct Case {
    Strings args;
    const char* diagnostics;
  } cases[] = {
      {{"p.exe", "--no"},
       "p.exe: option `--no' is ambiguous (could be `--no-rate-limit' or `--no-upload-gzip')\n"},
      {{"p.exe", "--database"}, "p.exe: argument required for option `--database'\n"},
      {{"p.exe", "--bogus"}, "p.exe: invalid option -- `-b'\n"},
      {{"p.exe", "-x"}, "p.exe: invalid option -- `-x'\n"},
      {{"p.exe", "--monitor-self=1"}, "p.exe: option `--monitor-self' doesn't allow an argument\n"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_TRUE(p.error) << c.args[1];
    // The whole text is compared, with the program name from args[0] and the final newline.
    EXPECT_EQ(p.diagnostics, c.diagnostics);
  }
}

}  // namespace
}  // namespace kestrel
