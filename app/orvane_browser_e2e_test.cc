// Starts the real orvane-browser.exe under Wine, laid out like an
// installation in a fresh directory, and judges it by its exit code, its log
// and the traces the two stand-in libraries write.
#include <windows.h>
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "testing/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::ScopedEnvironmentVariable;

// Repeats app::kBrowserVersion, whose header is not included here. The two must change together,
// or the tests install libraries in a directory the loader does not look in.
constexpr wchar_t kVersionDir[] = L"156.0.8078.39";

class OrvaneBrowserTest : public testing::Test {
 protected:
  OrvaneBrowserTest()
      : strata_log_(L"ORVANE_STANDIN_STRATA_LOG", (dir() / L"strata.trace").native()),
        elf_log_(L"ORVANE_STANDIN_ELF_LOG", (dir() / L"elf.trace").native()),
        exit_code_(L"ORVANE_STANDIN_STRATA_EXIT_CODE", L"42") {
    // copy_file throws when a built file is missing, so no test body runs on an incomplete
    // installation.
    const fs::path bin = testing_support::BinDir();
    fs::copy_file(bin / L"orvane-browser.exe", dir() / L"orvane-browser.exe");
    fs::copy_file(bin / L"strata_elf.dll", dir() / L"strata_elf.dll");
  }

  const fs::path& dir() const { return temp_.path(); }

  // Puts the stand-in main library at RELATIVE_PATH inside the installation.
  void InstallMainLibrary(const fs::path& relative_path) {
    // The parent may be the installation directory itself, which already exists;
    // create_directories accepts that.
    fs::create_directories((dir() / relative_path).parent_path());
    // The source is the same strata.dll whatever the target is called, so tests tell copies apart
    // by the entry point and working directory in the trace, not by content.
    fs::copy_file(testing_support::BinDir() / L"strata.dll", dir() / relative_path);
  }

  // Quotes the executable's path but appends the arguments as they are, so a caller must quote its
  // own. A process that cannot be started yields 0xFFFFFFFF, which no test here expects.
  DWORD Run(const std::wstring& arguments, bool inherit_handles = false) {
    const auto result = testing_support::RunProcess(
        L"\"" + (dir() / L"orvane-browser.exe").native() + L"\" " + arguments, 60000, {},
        inherit_handles);
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form;
    // the next line therefore still has to cope with an empty result.
    EXPECT_TRUE(result && !result->timed_out);
    return result ? result->exit_code : 0xFFFFFFFF;
  }

  std::string Log() const { return testing_support::ReadFileToString(dir() / L"debug.log"); }
  // Tests read an empty trace as "the main library was never entered". Runs add to the same file,
  // so a test that starts several processes deletes it in between or counts its lines.
  std::string StrataTrace() const {
    return testing_support::ReadFileToString(dir() / L"strata.trace");
  }
  std::string ElfTrace() const { return testing_support::ReadFileToString(dir() / L"elf.trace"); }
  std::string Utf8(const fs::path& path) const { return base::WideToUTF8(path.native()); }

 private:
  // Must stay the first member: the variables below are initialised with paths from dir(), and
  // members are built in declaration order. Destruction runs in reverse, so the variables go
  // before the directory does.
  testing_support::ScopedTempDir temp_;
  ScopedEnvironmentVariable strata_log_;
  ScopedEnvironmentVariable elf_log_;
  ScopedEnvironmentVariable exit_code_;
};

TEST_F(OrvaneBrowserTest, WithoutMainLibraryExitsSevenAndSaysWhy) {
  EXPECT_EQ(Run(L""), 7u);
  // 0x7E is 126, the Windows error for a module that was not found. The path named is the one
  // beside the executable, since this installation has no version directory either.
  EXPECT_THAT(Log(), HasSubstr("Failed to load Strata DLL from " + Utf8(dir() / L"strata.dll") +
                               ": Module not found. (0x7E)"));
  // Full equality also fixes the order: install details are fetched before crash reporting starts,
  // and SignalStrataElf is called on the main library road even though the load then fails.
  EXPECT_EQ(ElfTrace(),
            "GetInstallDetailsPayload\nSignalInitializeCrashReporting\nSignalStrataElf\n");
}

TEST_F(OrvaneBrowserTest, MainLibraryResultIsTheExitCode) {
  InstallMainLibrary(L"strata.dll");
  EXPECT_EQ(Run(L"https://example.org/"), 42u);
  // Comparing the whole trace shows that the library ran exactly once, as a second run would add a
  // line, and that the command line arrives unchanged, quotes included.
  EXPECT_EQ(StrataTrace(), "StrataMain cwd=" + Utf8(dir()) +
                               " broker=1 target=0 ticks=1 preread=1 verifier=1 module=" +
                               Utf8(dir() / L"strata.dll") + " cmdline=\"" +
                               Utf8(dir() / L"orvane-browser.exe") + "\" https://example.org/\n");
}

TEST_F(OrvaneBrowserTest, VersionDirectoryWinsOverTheLibraryBesideTheExecutable) {
  InstallMainLibrary(L"strata.dll");
  InstallMainLibrary(fs::path(kVersionDir) / L"strata.dll");
  EXPECT_EQ(Run(L""), 42u);
  // Both copies are the same file, so the working directory is what reveals which one was loaded.
  // The closing space ends the match at the version directory itself.
  EXPECT_THAT(StrataTrace(), HasSubstr("cwd=" + Utf8(dir() / kVersionDir) + " "));
}

// The child module is installed only as 1.2.3, so the first case passes only if 1.02.3 is rendered
// without its zero. The malformed versions fall back to the library beside the executable. The
// last case has a valid version, which leaves the process type as the only reason for its
// fallback.
TEST_F(OrvaneBrowserTest, RendererChildModuleNeedsAValidVersionAndTheRendererType) {
  InstallMainLibrary(L"strata.dll");
  InstallMainLibrary(fs::path(kVersionDir) / L"ChildModules" / L"1.2.3" / L"strata_renderer.dll");
  const std::string child_module_dir = Utf8(dir() / kVersionDir / L"ChildModules" / L"1.2.3");
  struct Case {
    const wchar_t* arguments;
    std::string expected;
  } cases[] = {
      {L"--type=renderer --child-module-version=1.02.3",
       "StrataRendererMain cwd=" + child_module_dir + " "},
      {L"--type=renderer --child-module-version=01.2", "StrataMain cwd=" + Utf8(dir()) + " "},
      {L"--type=renderer --child-module-version=1..2", "StrataMain cwd=" + Utf8(dir()) + " "},
      {L"--type=renderer --child-module-version=1.+2", "StrataMain cwd=" + Utf8(dir()) + " "},
      {L"--type=gpu-process --child-module-version=1.2.3", "StrataMain cwd=" + Utf8(dir()) + " "},
  };
  for (const Case& c : cases) {
    // Without this, a line left by an earlier case could satisfy the substring check. Removing a
    // file that does not exist is no error, which covers the first round.
    fs::remove(dir() / L"strata.trace");
    EXPECT_EQ(Run(c.arguments), 42u) << base::WideToUTF8(c.arguments);
    EXPECT_THAT(StrataTrace(), HasSubstr(c.expected)) << base::WideToUTF8(c.arguments);
  }
}

TEST_F(OrvaneBrowserTest, OnlyChildrenMaySkipThePreRead) {
  InstallMainLibrary(L"strata.dll");
  // The browser gets the switch too but still pre-reads; the second run differs only in being a
  // renderer, and there the switch takes effect.
  EXPECT_EQ(Run(L"--no-pre-read-main-dll"), 42u);
  EXPECT_THAT(StrataTrace(), HasSubstr("preread=1"));
  fs::remove(dir() / L"strata.trace");
  EXPECT_EQ(Run(L"--type=renderer --no-pre-read-main-dll"), 42u);
  EXPECT_THAT(StrataTrace(), HasSubstr("preread=0"));
}

TEST_F(OrvaneBrowserTest, UtilityProcessEndsWithTheMainLibraryResult) {
  InstallMainLibrary(L"strata.dll");
  // RunMainLibraryRoad ends a utility process with TerminateProcess instead of returning to
  // wWinMain, so this checks that the library's 42 is passed on by that call as well.
  EXPECT_EQ(Run(L"--type=utility --service-sandbox-type=network"), 42u);
  EXPECT_THAT(StrataTrace(), HasSubstr("StrataMain "));
  // A child of sandbox type none gets no sandbox services at all.
  fs::remove(dir() / L"strata.trace");
  EXPECT_EQ(Run(L"--type=utility --service-sandbox-type=none"), 42u);
  EXPECT_THAT(StrataTrace(), HasSubstr(" broker=0 target=0 "));
}

TEST_F(OrvaneBrowserTest, HandlerRoadsRunInTheExecutableAndSkipTheMainLibrary) {
  // Installed so that an empty trace means the handler roads avoided the library, not that it was
  // missing.
  InstallMainLibrary(L"strata.dll");
  const std::wstring exe = L"\"" + (dir() / L"orvane-browser.exe").native() + L"\" ";
  const fs::path output = dir() / L"handler.out";
  // The second case shows that the handler answers the shortened --vers with its version and is
  // not disturbed by the /prefetch:7 argument before it.
  struct Case {
    const wchar_t* arguments;
    DWORD exit_code;
    std::string output;
  } cases[] = {
      {L"--type=kestrel-handler --help", 0, "Usage: orvane-browser.exe [OPTION]...\n"},
      {L"--type=kestrel-handler /prefetch:7 --vers", 0, "orvane-browser.exe (Kestrel) 0.8.0\n"},
      {L"--type=kestrel-handler --database=db", 1,
       "orvane-browser.exe: --initial-client-data or --pipe-name is required\n"
       "Try 'orvane-browser.exe --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    const auto result = testing_support::RunProcessWithOutput(exe + c.arguments, output);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(result && !result->timed_out);
    EXPECT_EQ(result->exit_code, c.exit_code) << base::WideToUTF8(c.arguments);
    // Standard error is a text stream: lines end in CR LF.
    std::string text = testing_support::ReadFileToString(output);
    std::erase(text, '\r');
    // Only the beginning is compared, so the usage text may go on after its first line.
    EXPECT_THAT(text, testing::StartsWith(c.output)) << base::WideToUTF8(c.arguments);
  }
  // A fallback handler without the crashed handler's details has nothing to do.
  EXPECT_EQ(Run(L"--type=fallback-handler"), 1u);
  // The trace was not deleted since the test began, so this one check covers all four handler
  // runs.
  EXPECT_EQ(StrataTrace(), "");
  // Has to come before the next run: that one takes the main library road, which calls
  // SignalStrataElf near its start and would put the name into this trace.
  EXPECT_THAT(ElfTrace(), Not(HasSubstr("SignalStrataElf")));
  // The type comparison is exact: this is an ordinary child, and one whose
  // sandbox configuration is unknown.
  EXPECT_EQ(Run(L"--type=Kestrel-Handler"), 0x80000003u);
  EXPECT_THAT(Log(), HasSubstr("Command line does not provide a valid sandbox configuration: "));
  EXPECT_EQ(StrataTrace(), "");
}

TEST_F(OrvaneBrowserTest, AFallbackHandlerThatRefusesSaysWhyOnStandardErrorAndInTheLog) {
  const std::wstring exe = L"\"" + (dir() / L"orvane-browser.exe").native() + L"\" ";
  const fs::path output = dir() / L"fallback.out";
  // A real handle for --process, inherited, since the handler owns what it parses.
  const base::win::ScopedHandle self = base::win::DuplicateOwnHandle(::GetCurrentProcess(), true);
  ASSERT_TRUE(self.is_valid());
  // An inherited handle has the same value in the child, so its number can be passed as text.
  const std::wstring process =
      L" --process=" + std::to_wstring(reinterpret_cast<uintptr_t>(self.Get()));
  // The first case gives no argument and expects the complaint about --process. Each later one has
  // a single argument malformed or missing, so the reason must name exactly that one.
  const struct {
    std::wstring arguments;
    const char* reason;
  } kCases[] = {
      {L"", "--process must be"},
      {L" --process=12abc --thread=1 --exception-pointers=1 --database=db", "--process must be"},
      {process + L" --exception-pointers=1 --database=db", "--thread must be"},
      {process + L" --thread=1 --database=db", "--exception-pointers must be"},
      {process + L" --thread=1 --exception-pointers=1", "--database must be"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::WideToUTF8(c.arguments));
    // The first two cases expect the same reason; a log left from the first would let the second
    // pass without having written anything.
    fs::remove(dir() / L"debug.log");
    const auto result = testing_support::RunProcessWithOutput(
        exe + L"--type=fallback-handler" + c.arguments, output);
    ASSERT_TRUE(result && !result->timed_out);
    EXPECT_EQ(result->exit_code, 1u);
    const std::string refused = std::string("fallback handler refused: ") + c.reason;
    EXPECT_THAT(testing_support::ReadFileToString(output), HasSubstr(refused));
    EXPECT_THAT(Log(), HasSubstr(refused));
  }
}

TEST_F(OrvaneBrowserTest, ATypeThatIsNotAsciiIsAnUnknownConfigurationNotTheBrowser) {
  // With the library in place, a type mistaken for the empty one, which means the browser, would
  // end in 42 and leave a trace. The exit code and the empty trace rule that out.
  InstallMainLibrary(L"strata.dll");
  EXPECT_EQ(Run(L"--type=\u00FCtility"), 0x80000003u);
  EXPECT_THAT(Log(), HasSubstr("Command line does not provide a valid sandbox configuration: "));
  EXPECT_EQ(StrataTrace(), "") << "the main library never ran, with broker services or without";
}

// A process that waits until the test ends it, with an inheritable handle.
base::win::ScopedHandle StartSuspendedParent() {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into its command line, so it gets a modifiable string and not a
  // literal.
  std::wstring command =
      L"\"" + (testing_support::BinDir() / L"exit_code_runner.exe").native() + L"\"";
  // The first thread is never resumed, so the process cannot end by itself, however long a test
  // takes. The caller has to terminate it.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
    // Callers check is_valid() before they use the handle.
    return base::win::ScopedHandle();
  }
  // Owned only so that it is closed on return; closing a thread handle neither resumes nor ends
  // the thread.
  base::win::ScopedHandle thread(info.hThread);
  base::win::ScopedHandle process(info.hProcess);
  // Wine ignores bInheritHandle in the process attributes of CreateProcessW.
  ::SetHandleInformation(process.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return process;
}

// Writes plain decimal, the form ParseParentHandleValue reads. The number means something in the
// child only if the handle is inheritable and the child is started with handle inheritance.
std::wstring HandleValue(const base::win::ScopedHandle& handle) {
  return std::to_wstring(reinterpret_cast<uintptr_t>(handle.Get()));
}

// No main library is installed, so once the wait is over the browser soon exits with 7.
TEST_F(OrvaneBrowserTest, BrowserWaitsForItsParentProcessToEnd) {
  base::win::ScopedHandle parent = StartSuspendedParent();
  ASSERT_TRUE(parent.is_valid());
  base::win::ScopedHandle browser =
      testing_support::StartProcess(L"\"" + (dir() / L"orvane-browser.exe").native() +
                                        L"\" --wait-for-parent-handle=" + HandleValue(parent),
                                    {}, /*inherit_handles=*/true);
  ASSERT_TRUE(browser.is_valid());
  // Still running after 1.5 seconds shows that the browser is waiting, since without a parent it
  // would fail to load the library and exit.
  EXPECT_EQ(::WaitForSingleObject(browser.Get(), 1500), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(parent.Get(), 0);
  // 30 seconds is well below the 60 of kParentWaitMilliseconds, so a browser that missed the
  // parent's end and merely sat out its limit fails here.
  ASSERT_EQ(::WaitForSingleObject(browser.Get(), 30000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(browser.Get(), &exit_code);
  EXPECT_EQ(exit_code, 7u);
}

TEST_F(OrvaneBrowserTest, ParentWaitIsSkippedForBadValuesNonProcessesAndChildren) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle parent = StartSuspendedParent();
  // Never signalled, so a browser that waited on it by mistake would be held up and not pass
  // unnoticed.
  base::win::ScopedHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(parent.is_valid() && event.is_valid());
  // 0 parses but is no handle; -5 and 12abc do not parse; the event is a real handle of the wrong
  // type. The last case names a live process, yet only a process with an empty type waits.
  const std::wstring cases[] = {
      L"--wait-for-parent-handle=0",
      L"--wait-for-parent-handle=-5",
      L"--wait-for-parent-handle=12abc",
      L"--wait-for-parent-handle=" + HandleValue(event),
      L"--type=renderer --wait-for-parent-handle=" + HandleValue(parent),
  };
  for (const std::wstring& arguments : cases) {
    // Each returns at once; the runner's 60 s limit would show a wait.
    EXPECT_EQ(Run(arguments, /*inherit_handles=*/true), 7u) << base::WideToUTF8(arguments);
  }
  // A timeout means the handle is still valid here and the event unsignalled; a closed handle
  // would give WAIT_FAILED.
  EXPECT_EQ(::WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the event must stay open";
  ::TerminateProcess(parent.Get(), 0);
}

// Local application data of this user, as the shell reports it.
fs::path LocalAppData() {
  wchar_t folder[MAX_PATH] = {};
  EXPECT_HRESULT_SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, folder));
  return folder;
}

TEST_F(OrvaneBrowserTest, SecondStartHandsItsCommandLineToTheRunningBrowser) {
  InstallMainLibrary(L"strata.dll");
  // An install mode of its own keeps this profile apart from parallel tests.
  const std::wstring suffix = L" E2E" + std::to_wstring(::GetCurrentProcessId());
  ScopedEnvironmentVariable install_suffix(L"ORVANE_STANDIN_INSTALL_SUFFIX", suffix);
  // Serves as the title of the first process's window, so it must be the same path the second
  // process works out for its own profile from the suffix.
  const fs::path user_data_dir = LocalAppData() / (L"OrvaneBrowser" + suffix) / L"User Data";
  const fs::path copy_data = dir() / L"copydata.bin";

  // A hung browser is left to the unit tests: under Wine a hung window
  // stalls other processes' messages and starts.
  for (const wchar_t* reply : {L"1", L"0"}) {
    SCOPED_TRACE(base::WideToUTF8(reply));
    fs::remove(copy_data);
    fs::remove(dir() / L"strata.trace");
    const std::wstring ready_name = L"orvane-e2e-ready-" + std::to_wstring(::GetTickCount64());
    // Created before the process starts and reset only by hand, so a signal that comes before the
    // wait below is not lost.
    base::win::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
    base::win::ScopedHandle running;
    {
      // A process receives its environment when it starts. The first keeps these values after the
      // block ends, while the second, started later by Run, does not get them and opens no window.
      ScopedEnvironmentVariable title(L"ORVANE_STANDIN_STRATA_WINDOW_TITLE",
                                      user_data_dir.native());
      ScopedEnvironmentVariable answer(L"ORVANE_STANDIN_STRATA_WINDOW_REPLY", reply);
      ScopedEnvironmentVariable ready_event(L"ORVANE_STANDIN_STRATA_WINDOW_READY", ready_name);
      ScopedEnvironmentVariable record(L"ORVANE_STANDIN_STRATA_COPYDATA", copy_data.native());
      running =
          testing_support::StartProcess(L"\"" + (dir() / L"orvane-browser.exe").native() + L"\"");
    }
    ASSERT_TRUE(running.is_valid());
    // Starting the second process earlier could let it find no window and load the library in both
    // rounds.
    ASSERT_EQ(::WaitForSingleObject(ready.Get(), 30000), WAIT_OBJECT_0);

    // The address is an argument and not a switch, so ShouldAttemptRunningInstanceNotification
    // still allows the hand-over.
    const DWORD second = Run(L"https://example.org/");
    ASSERT_EQ(::WaitForSingleObject(running.Get(), 30000), WAIT_OBJECT_0)
        << "second start exited " << second << "; log: " << Log() << "; trace: " << StrataTrace();
    const std::string trace = StrataTrace();
    // Each entry into the main library writes one line, so the newlines count the processes that
    // got that far.
    const size_t main_library_runs = std::count(trace.begin(), trace.end(), '\n');
    if (std::wstring(reply) == L"1") {
      // Taken by the running browser: the second process never loads the library.
      EXPECT_EQ(second, 0u);
      EXPECT_EQ(main_library_runs, 1u);
    } else {
      EXPECT_EQ(second, 42u);
      EXPECT_EQ(main_library_runs, 2u);
    }
    const std::string bytes = testing_support::ReadFileToString(copy_data);
    // The file holds the raw message in UTF-16, two bytes to a character on Windows.
    const std::wstring payload(reinterpret_cast<const wchar_t*>(bytes.data()),
                               bytes.size() / sizeof(wchar_t));
    // The explicit length keeps the NUL: five letters and the separator make 6.
    const std::wstring start(L"START\0", 6);
    const std::wstring directory_piece = dir().native() + L'\0';
    // Guards the substr calls below, which throw when their start lies past the end.
    ASSERT_GE(payload.size(), start.size() + directory_piece.size() + 2);
    EXPECT_EQ(payload.substr(0, 6), start);
    // The second process reports the installation directory because wWinMain made it the current
    // one, not because the test started it there.
    EXPECT_EQ(payload.substr(6, directory_piece.size()), directory_piece);
    const std::wstring command_line = payload.substr(6 + directory_piece.size());
    // The command line, its NUL and the message's own terminator.
    const std::wstring tail(L" https://example.org/\0\0", 23);
    EXPECT_NE(command_line.find(L"orvane-browser.exe"), std::wstring::npos);
    // Keeps the subtraction below from wrapping around. The tail is 23 long: a space, 20
    // characters of address and two NULs.
    ASSERT_GE(command_line.size(), tail.size());
    EXPECT_EQ(command_line.substr(command_line.size() - tail.size()), tail)
        << base::WideToUTF8(command_line);
  }
}

}  // namespace
