/*
 * Runs whole command lines through ParseHandlerOptions and checks the three kinds of outcome: text
 * with exit code 0, an error with exit code 1, and a filled Options. Expected messages are
 * compared in full for the errors, so a change of wording in the option code or in the parser's
 * diagnostics shows up here.
 */
#include "kestrel/handler/handler_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Puts a full path in front as argv[0], so the expected texts also show where the path is
// shortened to the file name.
ParsedOptions Parse(std::vector<std::string> args, bool posixly_correct = false) {
  args.insert(args.begin(), "C:\\Orvane\\orvane-browser.exe");
  return ParseHandlerOptions(std::move(args), posixly_correct);
}

constexpr char kHint[] = "Try 'orvane-browser.exe --help' for more information.\n";

TEST(HandlerOptionsTest, HelpAndVersionPrintAndEndWithZero) {
  // The unknown --bogus does no harm because --help returns before the parser reaches it.
  const ParsedOptions help = Parse({"--help", "--bogus"});
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.output, StartsWith("Usage: orvane-browser.exe [OPTION]...\n"
                                      "Kestrel's exception handler server.\n\n"
                                      "      --annotation=KEY=VALUE  set a process annotation"));
  EXPECT_THAT(help.output,
              HasSubstr("      --version               output version information and exit\n"
                        "\nReport orvane-browser.exe bugs to\n"));
  EXPECT_THAT(help.output, HasSubstr("\nKestrel home page: <"));

  // "--vers" is enough, as no other option name begins that way.
  const ParsedOptions version = Parse({"--vers"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.output, StartsWith("orvane-browser.exe (Kestrel) 0.8.0\n"));
}

// The parser's own messages carry the full argv[0], while those built by UsageHint carry the short
// program name. "--no" fits four option names, but the message lists only the first two in table
// order. The annotation cases expect no output since their error goes to the log;
// "--monitor-self-annotation==x" passes "=x" as the value, which has no key.
TEST(HandlerOptionsTest, ErrorsAndInvalidConfigurations) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    // False where an argument itself could not be parsed, true where a required or conflicting
    // option, a stray argument or a bad annotation is at fault.
    bool invalid_configuration;
  } cases[] = {
      {{"--no"},
       "C:\\Orvane\\orvane-browser.exe: option `--no' is ambiguous (could be "
       "`--no-identify-client-via-url' or `--no-periodic-tasks')\n" +
           std::string(kHint),
       false},
      {{"--database"},
       "C:\\Orvane\\orvane-browser.exe: argument required for option `--database'\n" +
           std::string(kHint),
       false},
      {{"--initial-client-data=1,2,3"},
       "orvane-browser.exe: failed to parse --initial-client-data\n" + std::string(kHint),
       false},
      {{"--initial-client-data=0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8", "--pipe-name=\\\\.\\pipe\\k",
        "--database=d"},
       "orvane-browser.exe: --initial-client-data and --pipe-name are incompatible\n" +
           std::string(kHint),
       true},
      {{"--database=d"},
       "orvane-browser.exe: --initial-client-data or --pipe-name is required\n" +
           std::string(kHint),
       true},
      {{"--pipe-name=p"},
       "orvane-browser.exe: --database is required\n" + std::string(kHint),
       true},
      {{"--pipe-name=p", "stray", "--database=d"}, kHint, true},
      {{"--annotation=abc", "--pipe-name=p", "--database=d"}, "", true},
      {{"--monitor-self-annotation==x", "--pipe-name=p", "--database=d"}, "", true},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = Parse(c.args);
    EXPECT_FALSE(parsed.options) << c.args[0];
    EXPECT_EQ(parsed.exit_code, 1) << c.args[0];
    EXPECT_EQ(parsed.output, c.output) << c.args[0];
    EXPECT_EQ(parsed.invalid_configuration, c.invalid_configuration) << c.args[0];
  }
}

TEST(HandlerOptionsTest, ValuesAbbreviationsAndAnnotations) {
  // "--data" is an abbreviation with its value in the next element. "--monitor-self" is also the
  // start of two longer names, yet it is taken as the exact match and not as ambiguous.
  const ParsedOptions parsed =
      Parse({"--data", "C:\\db", "--pipe-name=\\\\.\\pipe\\k", "--annotation=a=b=c",
             "--annotation=k=", "--annotation=z=1", "--annotation=z=2", "--attachment=x.log",
             "--monitor-self-argument=--foo", "--no-rate-limit", "--no-upload-gzip",
             "--no-periodic-tasks", "--no-identify-client-via-url", "--url=http://127.0.0.1/c",
             "--metrics-dir=C:\\m", "--monitor-self"});
  // Must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(parsed.options) << parsed.output;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.database.native(), L"C:\\db");
  EXPECT_EQ(o.pipe_name, "\\\\.\\pipe\\k");
  // "a=b=c" splits at the first "=", "k=" keeps an empty value, and of the two values for z the
  // first one, 1, stays.
  EXPECT_EQ(o.annotations,
            (std::map<std::string, std::string>{{"a", "b=c"}, {"k", ""}, {"z", "1"}}));
  ASSERT_EQ(o.attachments.size(), 1u);
  EXPECT_EQ(o.attachments[0].native(), L"x.log");
  EXPECT_EQ(o.monitor_self_arguments, std::vector<std::string>{"--foo"});
  EXPECT_FALSE(o.rate_limit);
  EXPECT_FALSE(o.upload_gzip);
  EXPECT_FALSE(o.periodic_tasks);
  EXPECT_FALSE(o.identify_client_via_url);
  EXPECT_TRUE(o.monitor_self);
  EXPECT_EQ(o.url, "http://127.0.0.1/c");
  EXPECT_EQ(o.metrics_dir.native(), L"C:\\m");
}

}  // namespace
}  // namespace kestrel
