#include "installer/setup_command_line.h"

#include <gtest/gtest.h>

#include <string>

#include "installer/exit_codes.h"

namespace installer {
namespace {

constexpr wchar_t kPrefix[] =
    LR"("C:\d\ST_1A2B3.tmp\setup.exe" --install-stub-path="C:\d\stub.exe")"
    LR"( --archive-resource-name="STRATA.PACKED.7Z" --archive-resource-type="B7")";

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

TEST(SetupCommandLineTest, ArgumentsThatDoNotFitFailInsteadOfBeingDropped) {
  const std::wstring prefix = kPrefix;
  const size_t room = kMaxCommandLine - 1 - prefix.size();
  // " " + argument: exactly full, then one character more.
  std::wstring raw = L"stub " + std::wstring(room - 1, L'a');
  EXPECT_EQ(Build(raw.c_str()), prefix + L" " + std::wstring(room - 1, L'a'));
  raw += L"a";
  Build(raw.c_str(), kCommandLineTooLong);

  CommandLineString out;
  const std::wstring long_name(kMaxCommandLine, L'n');
  EXPECT_EQ(BuildSetupCommandLine(L"s", L"t", long_name.c_str(), L"B7", L"stub", &out),
            kCommandLineTooLong);
}

}  // namespace
}  // namespace installer
