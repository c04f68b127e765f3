/*
 * Tests the text helpers directly, the file destinations through real temporary files, and fatal
 * messages through child processes that are expected to die. Logging state is process-wide, so the
 * file tests share a fixture that restores the default settings after each one. They read a log
 * back only after configuring logging away from it.
 */
#include "base/logging.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/win/scoped_handle.h"
#include "testing/support/test_support.h"

namespace logging {
namespace {

TEST(LoggingTest, ShortensOnlyALiteralLeadingDotDotPrefix) {
  EXPECT_EQ(ShortenSourcePath("..\\..\\base\\file.cc"), "base\\file.cc");
  EXPECT_EQ(ShortenSourcePath("../../base/file.cc"), "base/file.cc");
  // Paths that merely start with "." keep every character.
  EXPECT_EQ(ShortenSourcePath(".hidden\\dir\\file.cc"), ".hidden\\dir\\file.cc");
  // One level up is not the two-level prefix, so nothing is cut.
  EXPECT_EQ(ShortenSourcePath("..\\one.cc"), "..\\one.cc");
  EXPECT_EQ(ShortenSourcePath("base/file.cc"), "base/file.cc");
}

TEST(LoggingTest, SeverityNames) {
  EXPECT_EQ(SeverityName(LOGGING_INFO), "INFO");
  EXPECT_EQ(SeverityName(LOGGING_WARNING), "WARNING");
  EXPECT_EQ(SeverityName(LOGGING_ERROR), "ERROR");
  EXPECT_EQ(SeverityName(LOGGING_FATAL), "FATAL");
  // Negative severities are verbose levels with the sign dropped; a number above FATAL has no
  // name.
  EXPECT_EQ(SeverityName(-3), "VERBOSE3");
  EXPECT_EQ(SeverityName(7), "UNKNOWN");
}

TEST(LoggingTest, VlogModuleNamesAndPatterns) {
  EXPECT_EQ(VlogModuleName("a\\b\\foo.cc"), "foo");
  EXPECT_EQ(VlogModuleName("a/b/foo-inl.h"), "foo");
  EXPECT_EQ(VlogModuleName("foo"), "foo");
  // The rows cover separators matching each other both ways, a star matching empty text, "?"
  // needing exactly one character that fits, and a pattern having to cover the text from its first
  // character.
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"foo", "foo", true},          {"foo", "f*", true},        {"foo", "f?o", true},
      {"foo", "fo", false},          {"foo", "*o*o", true},      {"", "*", true},
      {"a\\b\\c.cc", "a/b/*", true}, {"a/b/c.cc", "a\\*", true}, {"ab", "a?b", false},
      {"xfoo", "foo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchVlogPattern(c.text, c.pattern), c.matches) << c.text << " " << c.pattern;
}

// Holds only while no verbose switch is in effect: "v=1" would lower the threshold to -1 and let
// the second severity through.
TEST(LoggingTest, DefaultsBuildInfoButNotVerbose) {
  EXPECT_TRUE(ShouldCreateLogMessage(LOGGING_INFO));
  EXPECT_FALSE(ShouldCreateLogMessage(-1));
  EXPECT_EQ(GetVlogLevel("any.cc"), 0);
}

TEST(LoggingTest, SystemErrorSuffixHasTheCode) {
  const std::string suffix = SystemErrorSuffix(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(suffix.rfind(": ", 0), 0u);
  EXPECT_TRUE(suffix.ends_with(" (0x2)")) << suffix;
  // Compares against the same frame with an empty text, which proves the system supplied some
  // words without depending on its language.
  EXPECT_GT(suffix.size(), std::string(":  (0x2)").size());
}

// Configures a log file for the test and gives the process its default back.
class LoggingFileTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so logging no longer holds a file inside the directory when it
  // goes away.
  void TearDown() override { EXPECT_TRUE(InitLogging(LoggingSettings())); }
  static bool LogTo(const std::filesystem::path& path) {
    LoggingSettings settings;
    settings.log_file_path = path.native();
    return InitLogging(settings);
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(LoggingFileTest, ConfiguringAgainSwitchesToTheNewFile) {
  // Makes logging open its default file, so the first LogTo has to replace a handle already in
  // use.
  LOG(INFO) << "to the default file first";
  const auto first = dir_.path() / L"first.log";
  const auto second = dir_.path() / L"second.log";
  ASSERT_TRUE(LogTo(first));
  LOG(INFO) << "line one";
  ASSERT_TRUE(LogTo(second));
  LOG(INFO) << "line two";
  ASSERT_TRUE(InitLogging(LoggingSettings()));  // Lets go of second.log.
  const std::string first_text = testing_support::ReadFileToString(first);
  const std::string second_text = testing_support::ReadFileToString(second);
  // Matching from the closing bracket to the newline pins the whole message while ignoring the
  // time in the prefix.
  EXPECT_NE(first_text.find("] line one\n"), std::string::npos) << first_text;
  EXPECT_EQ(first_text.find("line two"), std::string::npos) << first_text;
  EXPECT_NE(second_text.find("] line two\n"), std::string::npos) << second_text;
  EXPECT_EQ(second_text.find("line one"), std::string::npos) << second_text;
}

TEST_F(LoggingFileTest, AFileThatCannotBeOpenedIsReportedAsAFailure) {
  // Opening creates a missing file but not missing directories. InitLogging reports this rather
  // than turning to the fallback file.
  EXPECT_FALSE(LogTo(dir_.path() / L"no" / L"such" / L"dir.log"));
  EXPECT_TRUE(LogTo(dir_.path() / L"ok.log"));
}

TEST_F(LoggingFileTest, ALentFileTakesTheMessagesAndAHandleThatIsNoneIsRefused) {
  const auto path = dir_.path() / L"lent.log";
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                             CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  LoggingSettings lent;
  // Only lent: file remains the owner and has to stay open until logging is configured away from
  // it.
  lent.log_file = file.Get();
  ASSERT_TRUE(InitLogging(lent));
  LOG(INFO) << "into the lent file";
  // What a failed CreateFile returns: refused, and the messages still go somewhere.
  lent.log_file = INVALID_HANDLE_VALUE;
  // The refusal still drops the handle lent before, so the next message goes to the default file.
  EXPECT_FALSE(InitLogging(lent));
  LOG(INFO) << "after the refusal";
  ASSERT_TRUE(InitLogging(LoggingSettings()));
  // Safe to close only now, after the settings above made logging forget the handle.
  file.Close();
  const std::string text = testing_support::ReadFileToString(path);
  EXPECT_NE(text.find("] into the lent file\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the refusal"), std::string::npos) << text;
}

// Each statement runs in a child process whose stderr is matched as a regular expression. The text
// gets there because fatal messages also go to stderr when the file is the only destination.
TEST(LoggingDeathTest, ChecksStopTheProcessWithTheirText) {
  int one = 1, two = 2;
  EXPECT_DEATH(CHECK(one == two) << "extra", "Check failed: one == two. extra");
  EXPECT_DEATH(CHECK_EQ(one, two), "Check failed: one == two \\(1 vs. 2\\)");
  EXPECT_DEATH(NOTREACHED() << "here", "NOTREACHED hit. here");
  // The dot after "base" matches either path separator.
  EXPECT_DEATH(LOG(FATAL) << "fatal text", "FATAL:base.logging_test.cc:\\d+\\] fatal text");
}

// A fatal check ends the process with the breakpoint exception.
TEST(LoggingDeathTest, FatalEndsWithBreakpointException) {
  // 0x80000003 is EXCEPTION_BREAKPOINT, cast because exit codes are compared as int.
  EXPECT_EXIT(CHECK(false), testing::ExitedWithCode(static_cast<int>(0x80000003)),
              "Check failed: false. ");
}

}  // namespace
}  // namespace logging
