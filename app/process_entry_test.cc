/*
 * Tests three decisions of process entry: whether a command line lets the process notify a running
 * instance, which texts parse as a 32-bit handle value, and whether a handle refers to a process.
 * The first two run through tables of inputs; the last uses handles from the live system.
 */
#include "app/process_entry.h"

#include <gtest/gtest.h>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"

namespace app {
namespace {

// Plain arguments do not count, and one other switch is enough to turn the attempt off, even
// beside --profile-directory.
TEST(ProcessEntryTest, NotificationOnlyWithoutSwitchesOrWithProfileDirectoryAlone) {
  struct Case {
    const wchar_t* command_line;
    bool attempts;
  } cases[] = {
      {L"orvane-browser.exe", true},
      {L"orvane-browser.exe https://example.org/", true},
      {L"orvane-browser.exe --profile-directory=Default https://example.org/", true},
      {L"orvane-browser.exe --incognito", false},
      {L"orvane-browser.exe --profile-directory=Default --incognito", false},
      {L"orvane-browser.exe --type=renderer", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ShouldAttemptRunningInstanceNotification(base::CommandLine::FromString(c.command_line)),
        c.attempts)
        << base::WideToUTF8(c.command_line);
  }
}

// One leading plus is accepted, yet 4294967296 must be refused, not wrapped to 0.
TEST(ProcessEntryTest, ParentHandleValueIsStrictUnsignedDecimal) {
  struct Case {
    const wchar_t* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {L"1234", 1234u},
      {L"+1234", 1234u},
      {L"0", 0u},
      {L"4294967295", UINT32_MAX},
      {L"4294967296", std::nullopt},
      {L"-5", std::nullopt},
      {L"12abc", std::nullopt},
      {L" 12", std::nullopt},
      {L"", std::nullopt},
      {L"+", std::nullopt},
      {L"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseParentHandleValue(c.text), c.value) << base::WideToUTF8(c.text);
  }
}

TEST(ProcessEntryTest, OnlyProcessObjectsCountAsProcessHandles) {
  // Opened with the limited query right alone, so IsProcessHandle must manage with no more than
  // that.
  base::win::ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(process.is_valid());
  EXPECT_TRUE(IsProcessHandle(process.Get()));
  EXPECT_FALSE(IsProcessHandle(event.Get()));
  EXPECT_FALSE(IsProcessHandle(reinterpret_cast<HANDLE>(0x7FF0)));
}

}  // namespace
}  // namespace app
