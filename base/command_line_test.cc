/*
 * Checks that CommandLine parses raw text into a program, switches and arguments, and writes them
 * back as text that splits into the same elements. The parsing tests start from FromString and
 * read the result through the getters. The writing tests build a line with the Append methods and
 * pass GetCommandLineString to SplitWithSystem, so that Windows itself decides whether the quoting
 * is right. The rest cover removal, moving and the fatal check on lookup names.
 */
#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// CommandLineToArgvW returns one block that holds both the pointers and the strings, so the copy
// into out has to come before the single LocalFree.
std::vector<std::wstring> SplitWithSystem(const std::wstring& text) {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(text.c_str(), &count);
  std::vector<std::wstring> out(args, args + count);
  ::LocalFree(args);
  return out;
}

TEST(CommandLineTest, ParsesSwitchesArgumentsAndTheTerminator) {
  CommandLine cl = CommandLine::FromString(
      L"prog.exe /Foo=Bar --a=b=c ---x x=y - --FOO2=MiXed /path/to/file -- --not-a-switch");
  EXPECT_EQ(cl.GetProgram().native(), L"prog.exe");
  // Names are folded to lower case while values keep theirs, the first = separates the two, and at
  // most two dashes are stripped, so ---x is the switch -x. A leading slash also makes a switch,
  // even out of /path/to/file.
  EXPECT_EQ(cl.GetSwitchValueNative("foo"), L"Bar");
  EXPECT_EQ(cl.GetSwitchValueNative("a"), L"b=c");
  EXPECT_TRUE(cl.HasSwitch("-x"));
  EXPECT_TRUE(cl.HasSwitch("path/to/file"));
  EXPECT_EQ(cl.GetSwitchValueNative("foo2"), L"MiXed");
  EXPECT_FALSE(cl.HasSwitch("not-a-switch"));
  // A dash with no name after it is an argument, and the -- terminator stays in the list in front
  // of the text it protects.
  EXPECT_EQ(cl.GetArgs(), (std::vector<std::wstring>{L"x=y", L"-", L"--", L"--not-a-switch"}));
  // The stored element keeps the prefix as typed but takes the folded name.
  EXPECT_EQ(cl.argv()[1], L"/foo=Bar");
}

TEST(CommandLineTest, LastValueWinsAndRemoveSwitchRemovesEveryForm) {
  CommandLine cl = CommandLine::FromString(L"p --k=1 --other --K=2 arg");
  // Both spellings share the key k. The lookup gives the later value, yet argv keeps both
  // elements, which makes five with p, --other and arg.
  EXPECT_EQ(cl.GetSwitchValueNative("k"), L"2");
  EXPECT_EQ(cl.argv().size(), 5u);
  cl.RemoveSwitch("k");
  EXPECT_FALSE(cl.HasSwitch("k"));
  EXPECT_EQ(cl.argv(), (std::vector<std::wstring>{L"p", L"--other", L"arg"}));
  cl.RemoveSwitch("absent");
  EXPECT_EQ(cl.argv().size(), 3u);
}

TEST(CommandLineTest, AsciiGetterRefusesNonAsciiValues) {
  CommandLine cl = CommandLine::FromString(L"p --name=caf\u00e9 --plain=x");
  EXPECT_EQ(cl.GetSwitchValueASCII("name"), "");
  EXPECT_EQ(cl.GetSwitchValueNative("name"), L"caf\u00e9");
  EXPECT_EQ(cl.GetSwitchValueASCII("plain"), "x");
}

TEST(CommandLineTest, SingleArgumentTakesTheRestOfTheRawText) {
  CommandLine cl = CommandLine::FromString(
      L"\"C:\\Program Files\\b.exe\" --before dropped --single-argument a b \"c\" --later");
  EXPECT_TRUE(cl.HasSwitch("before"));
  EXPECT_FALSE(cl.HasSwitch("later"));
  // The argument seen before --single-argument is discarded, and what follows the switch is one
  // argument with its quotes and spaces untouched.
  EXPECT_EQ(cl.GetArgs(), (std::vector<std::wstring>{L"a b \"c\" --later"}));
  EXPECT_EQ(cl.GetArgumentsString(), L"--before --single-argument a b \"c\" --later");

  CommandLine other = CommandLine::FromString(L"p --Single-Argument x");
  EXPECT_TRUE(other.HasSwitch("single-argument"));
  EXPECT_EQ(other.GetArgs(), (std::vector<std::wstring>{L"x"}));
}

TEST(CommandLineTest, SingleArgumentAfterAProgramWithTrimmedTrailingSpace) {
  // The quoted program ends in white space that the program field loses.
  CommandLine cl = CommandLine::FromString(L"\"C:\\dir\\b.exe \" --single-argument rest");
  EXPECT_EQ(cl.GetArgs(), (std::vector<std::wstring>{L"rest"}));
}

TEST(CommandLineTest, AppendedSwitchesGoBeforeArguments) {
  CommandLine cl(FilePath(L"C:\\Program Files\\b.exe"));
  cl.AppendArgNative(L"url");
  cl.AppendSwitchASCII("type", "utility");
  EXPECT_EQ(cl.GetCommandLineString(), L"\"C:\\Program Files\\b.exe\" --type=utility url");
}

TEST(CommandLineTest, QuotingMatchesTheWrittenExamples) {
  EXPECT_EQ(QuoteForCommandLineToArgvW(L"abc"), L"abc");
  EXPECT_EQ(QuoteForCommandLineToArgvW(L"a b"), L"\"a b\"");
  // The final backslash is doubled, or it would escape the closing quote.
  EXPECT_EQ(QuoteForCommandLineToArgvW(L"C:\\dir\\"), L"\"C:\\dir\\\\\"");
  EXPECT_EQ(QuoteForCommandLineToArgvW(L"say \"hi\""), L"\"say \\\"hi\\\"\"");
  // Two backslashes before a quote become four, and a fifth escapes the quote itself.
  EXPECT_EQ(QuoteForCommandLineToArgvW(L"a\\\\\"b"), L"\"a\\\\\\\\\\\"b\"");
  // Without the pair of quotes an empty argument would vanish when the line is split.
  EXPECT_EQ(QuoteForCommandLineToArgvW(L""), L"\"\"");
}

// The system splitter is the judge: what we write must come back unchanged.
TEST(CommandLineTest, RoundTripsThroughTheSystemSplitter) {
  const std::wstring awkward[] = {
      L"",
      L"plain",
      L"with space",
      L"trailing\\",
      L"trailing\\\\",
      L"C:\\dir with space\\",
      L"\\\\server\\share\\file",
      L"\\\\server\\share dir\\",
      L"quote\"inside",
      L"\"",
      L"\\\"",
      L"\\\\\"",
      L"tab\there",
      L"caf\u00e9 \u65e5\u672c",
      L"ends with quote\"",
  };
  for (const std::wstring& arg : awkward) {
    // The index comes from the element's address, so arg has to stay a reference into awkward.
    SCOPED_TRACE(testing::Message() << "argument #" << (&arg - awkward));
    CommandLine cl(FilePath(L"C:\\Program Files\\app\\b.exe"));
    cl.AppendSwitchNative("value", arg);
    cl.AppendArgNative(arg);
    cl.AppendArgNative(L"after");
    const auto split = SplitWithSystem(cl.GetCommandLineString());
    // The checks below index the elements, so a wrong count must stop the test here.
    ASSERT_EQ(split.size(), 4u);
    EXPECT_EQ(split[0], L"C:\\Program Files\\app\\b.exe");
    EXPECT_EQ(split[1], arg.empty() ? L"--value" : L"--value=" + arg);
    EXPECT_EQ(split[2], arg);
    EXPECT_EQ(split[3], L"after");

    // And our own parse of the written line gives the same model back.
    CommandLine reparsed = CommandLine::FromString(cl.GetCommandLineString());
    EXPECT_EQ(reparsed.GetSwitchValueNative("value"), arg);
    // No awkward text starts with a dash or slash, which would make FromString read it as a
    // switch.
    EXPECT_EQ(reparsed.GetArgs(), (std::vector<std::wstring>{arg, L"after"}));
  }
}

TEST(CommandLineTest, SwitchTextWithSpacesDoesNotSplit) {
  CommandLine cl(FilePath(L"b.exe"));
  cl.AppendSwitchNative("odd name", L"v a l");
  cl.AppendSwitch("tab\tname");
  const auto split = SplitWithSystem(cl.GetCommandLineString());
  EXPECT_EQ(split, (std::vector<std::wstring>{L"b.exe", L"--odd name=v a l", L"--tab\tname"}));
}

// A switch whose form without "=" would be a bare prefix or end in white
// space keeps its "=": written back and split again (or parsed again from its
// elements), it is the same switch and the switches after it stay switches.
TEST(CommandLineTest, SwitchesThatNeedTheirSeparatorKeepIt) {
  const struct {
    const wchar_t* text;
    const char* key;
  } kCases[] = {
      {L"p --= --x a", ""},         {L"p -= --x a", ""},           {L"p /= --x a", ""},
      {L"p \"--b =\" --x a", "b "}, {L"p \"-b\t=\" --x a", "b\t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kCases));
    const CommandLine cl = CommandLine::FromString(c.text);
    ASSERT_TRUE(cl.HasSwitch(c.key));
    ASSERT_TRUE(cl.HasSwitch("x"));
    // One copy goes through the quoted text and the system splitter, the other is built straight
    // from the elements.
    for (const CommandLine& again :
         {CommandLine(SplitWithSystem(cl.GetCommandLineString())), CommandLine(cl.argv())}) {
      EXPECT_EQ(again.GetSwitches(), cl.GetSwitches());
      // If the first case came back as a bare --, it would end the switches and --x would show up
      // here as an argument.
      EXPECT_EQ(again.GetArgs(), (std::vector<std::wstring>{L"a"}));
    }
  }
}

TEST(CommandLineTest, MovingLeavesAnEmptyCommandLine) {
  CommandLine a = CommandLine::FromString(L"p --x a");
  CommandLine b(std::move(a));
  EXPECT_TRUE(b.HasSwitch("x"));
  // Reading a after the move is intended: it must still hold one empty program element.
  EXPECT_EQ(a.argv(), (std::vector<std::wstring>{L""}));
  EXPECT_TRUE(a.GetSwitches().empty());
}

TEST(CommandLineDeathTest, UpperCaseLookupsAreFatal) {
  CommandLine cl(CommandLine::NO_PROGRAM);
  // Stored names are lower case, so a lookup with capitals could never match and counts as a
  // caller's error. The expected message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(cl.HasSwitch("Foo"), "Check failed: IsSwitchNameValid\\(switch_string\\)");
  EXPECT_DEATH(cl.RemoveSwitch("Foo"),
               "Check failed: IsSwitchNameValid\\(switch_key_without_prefix\\)");
}

TEST(CommandLineTest, EmptyTextLeavesTheCommandLineAlone) {
  CommandLine cl = CommandLine::FromString(L" \t ");
  EXPECT_EQ(cl.argv(), (std::vector<std::wstring>{L""}));
}

}  // namespace
}  // namespace base
