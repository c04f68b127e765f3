/*
 * Checks the command line that setup receives, both as exact text and as the arguments that the
 * system reads back from it. Build fixes the paths and the archive and varies only the stub's raw
 * line, so the expected text is kPrefix plus a tail; the round-trip test varies the quoted values
 * instead. The last test takes the length to the limit and one character past it.
 */
#include "installer/setup_command_line.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/exit_codes.h"
#include "installer/scoped_handle.h"

namespace installer {
namespace {

// The text that Build's fixed values produce, up to where the stub's own arguments begin; the two
// have to change together.
constexpr wchar_t kPrefix[] =
    LR"("C:\d\ST_1A2B3.tmp\setup.exe" --install-stub-path="C:\d\stub.exe")"
    LR"( --archive-resource-name="STRATA.PACKED.7Z" --archive-resource-type="B7")";

// Returns the text in either case; a caller that expects a failure has no use for it.
std::wstring Build(const wchar_t* raw, int expected_code = kSuccess) {
  CommandLineString out;
  EXPECT_EQ(BuildSetupCommandLine(LR"(C:\d\ST_1A2B3.tmp\setup.exe)", LR"(C:\d\stub.exe)",
                                  L"STRATA.PACKED.7Z", L"B7", raw, &out),
            expected_code)
      << raw;
  return out.get();
}

TEST(SetupCommandLineTest, SwitchesThenTheStubsOwnArguments) {
  const struct {
    const wchar_t* raw;
    const wchar_t* appended;
  } kCases[] = {
      {LR"("C:\d\stub.exe" --foo)", L" --foo"},
      {LR"("C:\d\stub.exe"  --a	--b "x y")", LR"(  --a	--b "x y")"},
      {LR"("C:\d\stub.exe"--foo)", L" --foo"},  // Nothing between: one space is added.
      {LR"("C:\d\stub.exe --foo)", L""},        // No closing quote: nothing.
      {LR"("C:\d\stub.exe")", L""},
      {LR"(C:\d\stub.exe)", L""},  // Unquoted name running to the end.
      {LR"(C:\d\stub.exe	--system-level)", L"	--system-level"},
      {LR"(stub --foo)", L" --foo"},
      {L"", L""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Build(c.raw), std::wstring(kPrefix) + c.appended) << c.raw;
  }
}

// Setup splits its command line with the system's CommandLineToArgvW: each
// switch value must come back as it was, and none may add an argument.
TEST(SetupCommandLineTest, ValuesReachSetupIntactWhateverTheyHold) {
  // Unescaped, the quote in the first value would end the quoting and let two switches through. In
  // the second, one backslash before a quote becomes three (1 * 2 + 1); a single backslash at the
  // end becomes two, so that the closing quote still closes.
  const wchar_t* const kValues[] = {
      LR"(STRATA" --SYSTEM-LEVEL --EVIL="1)",
      LR"(a\"b)",
      LR"(a\\"b)",
      LR"(ends in a backslash\)",
      LR"(ends in two\\)",
      LR"(C:\dir with space\stub.exe)",
      LR"(in\mid\\dle)",
      L"",
  };
  for (const wchar_t* value : kValues) {
    SCOPED_TRACE(value);
    CommandLineString out;
    // The raw line is a bare program name, so the four arguments expected below are all there may
    // be.
    ASSERT_EQ(BuildSetupCommandLine(LR"(C:\w\setup.exe)", value, value, L"B7", L"stub", &out),
              kSuccess);
    int argc = 0;
    const ScopedLocalAlloc<wchar_t**> argv(::CommandLineToArgvW(out.get(), &argc));
    ASSERT_TRUE(argv.is_valid());
    const std::vector<std::wstring> args(argv.Get(), argv.Get() + argc);
    EXPECT_EQ(args, (std::vector<std::wstring>{LR"(C:\w\setup.exe)",
                                               std::wstring(L"--install-stub-path=") + value,
                                               std::wstring(L"--archive-resource-name=") + value,
                                               L"--archive-resource-type=B7"}))
        << out.get();
  }
}

TEST(SetupCommandLineTest, ArgumentsThatDoNotFitFailInsteadOfBeingDropped) {
  const std::wstring prefix = kPrefix;
  // One character is set aside for the terminator. The room also has to hold the space before the
  // argument, hence room - 1 letters.
  const size_t room = kMaxCommandLine - 1 - prefix.size();
  // " " + argument: exactly full, then one character more.
  std::wstring raw = L"stub " + std::wstring(room - 1, L'a');
  EXPECT_EQ(Build(raw.c_str()), prefix + L" " + std::wstring(room - 1, L'a'));
  raw += L"a";
  Build(raw.c_str(), kCommandLineTooLong);

  CommandLineString out;
  // Here a switch value is too long, not the stub's own arguments.
  const std::wstring long_name(kMaxCommandLine, L'n');
  EXPECT_EQ(BuildSetupCommandLine(L"s", L"t", long_name.c_str(), L"B7", L"stub", &out),
            kCommandLineTooLong);
}

}  // namespace
}  // namespace installer
