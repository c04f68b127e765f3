/*
 * Checks how command lines are quoted and how a crash travels from a client process to its
 * handler. The first three tests call the quoting functions directly. The ClientChildTest tests
 * start a separate child program instead, because a crash ends the process in which it happens.
 * They judge each run from outside, by the child's exit code and by the files left in a temporary
 * directory.
 */
#include "kestrel/client/kestrel_client.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <regex>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "kestrel/client/test/test_crash_handler.h"
#include "kestrel/util/registration_protocol_win.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

using testing_support::BinDir;

// Bounds each wait for a child, so a hang turns into a test failure.
constexpr DWORD kChildTimeoutMs = 20000;

// The system's own splitter, as a handler sees its command line.
std::vector<std::wstring> SplitCommandLine(const std::wstring& command_line) {
  int count = 0;
  const base::win::ScopedLocalAlloc<wchar_t**> argv(
      ::CommandLineToArgvW(command_line.c_str(), &count));
  // The pointers and their text lie in one block from the system that argv holds, so the strings
  // are copied before argv goes out of scope.
  std::vector<std::wstring> result(argv.Get(), argv.Get() + count);
  return result;
}

TEST(AppendCommandLineArgumentTest, AwkwardArgumentsSurviveTheSystemSplitter) {
  // Backslashes are literal to the splitter except in a run before a quote, so the list has runs
  // in the middle, at the end and before quotes, with and without white space that forces quoting.
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"",
      L"with space",
      L"C:\\Program Files\\dir\\",
      L"dir\\",
      L"a\\\\b",
      L"quote\"inside",
      L"back\\\"slash quote",
      L"\"",
      L"\\\\\"",
      L"tab\there",
      L"line\nfeed",
      L"vertical\vtab",
      L"trailing space ",
      L"\\\\server\\share\\",
      L"--annotation=k=v w",
      L"\\",
      L"x\\\\\\\"y\\ z",
  };
  std::wstring command_line;
  // The splitter reads the program name by simpler rules than the rest, so a plain path takes that
  // place and the comparison below starts at index 1.
  AppendCommandLineArgument(L"C:\\handler.exe", &command_line);
  for (const auto& argument : arguments) AppendCommandLineArgument(argument, &command_line);
  const std::vector<std::wstring> split = SplitCommandLine(command_line);
  // Fatal on a mismatch, because the loop indexes split by the size of arguments.
  ASSERT_EQ(split.size(), arguments.size() + 1) << base::WideToUTF8(command_line);
  for (size_t i = 0; i < arguments.size(); ++i)
    EXPECT_EQ(split[i + 1], arguments[i]) << i << ": " << base::WideToUTF8(command_line);
}

TEST(AppendCommandLineArgumentTest, ExactForms) {
  struct Case {
    const wchar_t* argument;
    const wchar_t* appended;
  } const cases[] = {
      {L"", L"\"\""},
      {L"a\\b\\", L"a\\b\\"},
      {L"a b\\", L"\"a b\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
  };
  for (const Case& c : cases) {
    std::wstring command_line;
    AppendCommandLineArgument(c.argument, &command_line);
    EXPECT_EQ(command_line, c.appended);
    // The second append shows that the separating space comes only before an argument that follows
    // another.
    AppendCommandLineArgument(c.argument, &command_line);
    EXPECT_EQ(command_line, std::wstring(c.appended) + L" " + c.appended);
  }
}

TEST(HandlerApplicationNameTest, Rundll32IsFoundFromTheCommandLine) {
  // Only the end of the path counts, in either case of letters, so xrundll32.exe is treated like
  // rundll32.exe. With 11 characters, undll32.exe is one shorter than the name looked for.
  struct Case {
    const wchar_t* handler;
    bool named;
  } const cases[] = {
      {L"C:\\Windows\\System32\\RUNDLL32.EXE", false},
      {L"rundll32.exe", false},
      {L"C:\\x\\xrundll32.exe", false},
      {L"undll32.exe", true},
      {L"C:\\x\\orvane-browser.exe", true},
      {L"C:\\x\\rundll32.exe.bak", true},
  };
  for (const Case& c : cases) {
    const std::wstring handler = c.handler;
    EXPECT_EQ(internal::HandlerApplicationName(handler) != nullptr, c.named)
        << base::WideToUTF8(handler);
  }
}

class ClientChildTest : public ::testing::Test {
 protected:
  std::wstring ChildCommandLine(const std::wstring& switches, const std::wstring& handler = L"") {
    // Paths are quoted because they may contain spaces. The switches go in as they are, so a
    // caller quotes its own values. An empty handler selects the test handler beside the child.
    return L"\"" + (BinDir() / L"kestrel_client_test_child.exe").wstring() + L"\" --handler=\"" +
           (handler.empty() ? (BinDir() / L"kestrel_client_test_handler.exe").wstring() : handler) +
           L"\" --report=\"" + report().wstring() + L"\" " + switches;
  }
  std::filesystem::path report() const { return temp_.path() / L"report.txt"; }
  std::string ReportText() const { return testing_support::ReadFileToString(report()); }

  DWORD Run(const std::wstring& command_line) {
    const auto result = testing_support::RunProcess(command_line, kChildTimeoutMs);
    EXPECT_TRUE(result.has_value());
    // The 0 returned here could equal the exit code a caller expects, but the failed expectation
    // above already fails the test.
    if (!result) return 0;
    EXPECT_FALSE(result->timed_out) << base::WideToUTF8(command_line);
    return result->exit_code;
  }

  testing_support::ScopedTempDir temp_;
};

TEST_F(ClientChildTest, HandlerCommandLineEndsWithTheInitialClientData) {
  const std::filesystem::path record = temp_.path() / L"command_line.txt";
  EXPECT_EQ(
      Run(ChildCommandLine(L"--crash=none --url=http://127.0.0.1/crash --record-command-line=\"" +
                           record.wstring() + L"\"")),
      0u);
  const std::vector<std::wstring> argv =
      SplitCommandLine(base::UTF8ToWide(testing_support::ReadFileToString(record)));
  // Guards the iterator arithmetic below, which drops the program name and the last argument.
  ASSERT_GE(argv.size(), 8u);
  std::vector<std::wstring> rest(argv.begin() + 1, argv.end() - 1);
  // Annotations come in the order of the std::map given to StartHandler, where upper case sorts
  // first: Mid, alpha, zeta.
  const std::vector<std::wstring> expected = {
      L"--report=" + report().wstring(),
      L"--record-command-line=" + record.wstring(),
      L"plain argument",
      L"--url=http://127.0.0.1/crash",
      L"--annotation=Mid=x",
      L"--annotation=alpha=first value",
      L"--annotation=zeta=last",
      L"--attachment=C:\\attached file.txt",
  };
  EXPECT_EQ(rest, expected);
  // Eight hexadecimal values, seven of them followed by a comma. They differ from run to run, so
  // only their form is checked.
  const std::regex initial_client_data("--initial-client-data=(0x[0-9a-f]+,){7}0x[0-9a-f]+");
  EXPECT_TRUE(std::regex_match(base::WideToUTF8(argv.back()), initial_client_data))
      << base::WideToUTF8(argv.back());
}

TEST_F(ClientChildTest, HandlerInheritsOnlyTheListedHandles) {
  const std::filesystem::path verdict = temp_.path() / L"handles.txt";
  EXPECT_EQ(Run(ChildCommandLine(L"--crash=none --handle-check=\"" + verdict.wstring() + L"\"")),
            0u);
  // The verdict comes back through a file, whose whole text must match.
  EXPECT_EQ(testing_support::ReadFileToString(verdict), "inherited");
}

TEST_F(ClientChildTest, CrashesReachTheHandlerWhichEndsTheClient) {
  struct Case {
    const wchar_t* switches;
    const char* code;
  } const cases[] = {
      {L"--crash=null-write", "c0000005"},  {L"--crash=null-write --async", "c0000005"},
      {L"--crash=abort", "40000015"},       {L"--crash=heap-corruption", "c0000374"},
      {L"--crash=two-threads", "c0000005"},
  };
  for (const Case& c : cases) {
    // Without this, the report of the previous case could satisfy the check of this one.
    std::filesystem::remove(report());
    EXPECT_EQ(Run(ChildCommandLine(c.switches)), kestrel_test::kTestHandlerExitCode)
        << base::WideToUTF8(c.switches);
    // The report starts with the exception code as eight hexadecimal digits; the thread ID after
    // it varies and is left out.
    EXPECT_EQ(ReportText().substr(0, 8), c.code) << base::WideToUTF8(c.switches);
  }
}

// A second process that learned the pipe's name registers with the running
// handler; its crash is reported like the first client's.
TEST_F(ClientChildTest, ProcessRegisteredByPipeNameIsServed) {
  EXPECT_EQ(Run(ChildCommandLine(L"--crash=child")), kestrel_test::kTestHandlerExitCode);
  EXPECT_EQ(ReportText().substr(0, 8), "c0000005");
  // No handler serves this pipe name, so registration fails and the child exits with 1 instead of
  // a crash code.
  EXPECT_EQ(Run(L"\"" + (BinDir() / L"kestrel_client_test_child.exe").wstring() +
                L"\" --crash=null-write --handler-pipe=\\\\.\\pipe\\kestrel_no_such_pipe"),
            1u);
}

TEST_F(ClientChildTest, InjectedCrashOnAForeignThreadIsReported) {
  // The process ID keeps test runs at the same time from sharing an event.
  const std::wstring event_name =
      L"kestrel_client_test_ready_" + std::to_wstring(::GetCurrentProcessId());
  const base::win::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  const base::win::ScopedHandle child =
      testing_support::StartProcess(ChildCommandLine(L"--crash=wait --ready-event=" + event_name));
  ASSERT_TRUE(child.is_valid());
  const HANDLE waits[] = {ready.Get(), child.Get()};
  // Waiting on the child too makes an early exit fail at once instead of after the full timeout.
  ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, kChildTimeoutMs), WAIT_OBJECT_0);
  DWORD injected_thread = 0;
  // Address 0x10 lies in the low range that Windows keeps unmapped, so the new thread faults on
  // its first instruction, outside any code of the child.
  const base::win::ScopedHandle thread(
      ::CreateRemoteThread(child.Get(), nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(0x10),
                           nullptr, 0, &injected_thread));
  ASSERT_TRUE(thread.is_valid());
  ASSERT_EQ(::WaitForSingleObject(child.Get(), kChildTimeoutMs), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(child.Get(), &exit_code);
  EXPECT_EQ(exit_code, kestrel_test::kTestHandlerExitCode);
  // The whole text is compared, so the report must name the injected thread and not another thread
  // of the child.
  EXPECT_EQ(ReportText(), "c0000005 " + std::to_string(injected_thread));
}

TEST_F(ClientChildTest, WithoutAServingHandlerTheClientEndsItself) {
  struct Case {
    const wchar_t* switches;
    // Empty selects the test handler, through ChildCommandLine.
    const wchar_t* handler;
  } const cases[] = {
      // The handler cannot be started at all.
      {L"--crash=null-write", L"C:\\no\\such\\handler.exe"},
      {L"--crash=null-write --async", L"C:\\no\\such\\handler.exe"},
      // The handler goes away instead of serving; the wait is shortened.
      {L"--crash=null-write --exit-on-dump --wait-ms=200", L""},
      // The start thread itself crashes: nothing will ever finish the start.
      {L"--crash=in-start --async", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(ChildCommandLine(c.switches, c.handler)), kTerminationCodeCrashNoDump)
        << base::WideToUTF8(c.switches);
  }
  // With no crash to end the process, the child itself turns the failed start into exit code 1.
  EXPECT_EQ(Run(ChildCommandLine(L"--crash=none", L"C:\\no\\such\\handler.exe")), 1u);
}

}  // namespace
}  // namespace kestrel
