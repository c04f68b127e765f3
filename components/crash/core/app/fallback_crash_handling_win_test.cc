/*
 * Checks fallback crash handling at three depths: small helpers called directly,
 * RunAsFallbackCrashHandler run inside the test process, and a real child process that is crashed
 * from outside and must be dumped and ended. The in-process runs put handle and pointer values
 * into a command line as decimal text, which works because the process those values belong to is
 * the test itself. Where a report is expected, the test creates the database before the run and
 * reads the pending reports back from it afterwards. Each handle passed on a command line is a
 * fresh one given up with Take(), so the tests share none.
 */
#include "components/crash/core/app/fallback_crash_handling_win.h"

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "components/crash/core/app/executable_version_details_win.h"
#include "components/crash/core/app/fallback_crash_handler_launcher_win.h"
#include "components/crash/core/app/fallback_crash_handler_win.h"
#include "kestrel/util/crash_report_database.h"
#include "testing/support/test_support.h"

namespace crash_reporter {
namespace {

using testing_support::BinDir;

TEST(FallbackCrashHandlingTest, FilterNeverAsksToContinueExecution) {
  // The verdict is a signed LONG and EXCEPTION_CONTINUE_EXECUTION is -1, so handing 0xFFFFFFFF
  // through unchanged would resume the faulting instruction. The table therefore expects two
  // verdicts only: 0 carries on the search, and every other code listed runs the handler.
  const struct {
    DWORD exit_code;
    LONG verdict;
  } cases[] = {
      {0, EXCEPTION_CONTINUE_SEARCH},
      {kFallbackHandlerBadCommandLine, EXCEPTION_EXECUTE_HANDLER},
      {kFallbackHandlerDumpFailed, EXCEPTION_EXECUTE_HANDLER},
      {kFallbackHandlerTerminateFailed, EXCEPTION_EXECUTE_HANDLER},
      {ERROR_FILE_NOT_FOUND, EXCEPTION_EXECUTE_HANDLER},
      // The fallback handler crashed: negative as a verdict.
      {0xC0000005, EXCEPTION_EXECUTE_HANDLER},
      {0xFFFFFFFF, EXCEPTION_EXECUTE_HANDLER},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::FilterVerdictForFallbackHandlerExit(c.exit_code), c.verdict) << c.exit_code;
}

TEST(FallbackCrashHandlingTest, LauncherCommandLineEndsReadyForTheThreadId) {
  // Both this path and the database path contain a space, so the quotes in the expected text are
  // needed to keep each path one argument.
  base::CommandLine program(base::FilePath(L"C:\\dir with space\\orvane-browser.exe"));
  program.AppendSwitchASCII("type", "fallback-handler");
  program.AppendArgNative(L"/prefetch:7");
  FallbackCrashHandlerLauncher launcher;
  ASSERT_TRUE(launcher.Initialize(program, L"C:\\reports db"));
  const std::string text = base::WideToUTF8(launcher.command_line_for_testing());
  // A regex_match must cover the whole string, so the line has to stop right after an empty
  // --thread=, where an id can be appended without further editing. The argument /prefetch:7 was
  // added before Initialize, yet it must still come out ahead of --thread=.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\"C:\\\\dir with space\\\\orvane-browser.exe\" --type=fallback-handler "
                       "--database=\"C:\\\\reports db\" --exception-pointers=[0-9]+ "
                       "--process=[0-9]+ /prefetch:7 --thread=")))
      << text;
}

TEST(FallbackCrashHandlerTest, BadCommandLinesExitWithOne) {
  testing_support::ScopedTempDir temp;
  const std::wstring database = L" --database=\"" + temp.path().wstring() + L"\"";
  // The first four lines spoil only the process value: zero, negative, trailing letters, and
  // 4294967295. The next two leave out the thread or the exception pointers. The seventh gives
  // 99999999999999999999, which is above the 64-bit maximum of about 1.8e19, and the last has no
  // database.
  const std::wstring cases[] = {
      L"--process=0 --thread=1 --exception-pointers=4096" + database,
      L"--process=-4 --thread=1 --exception-pointers=4096" + database,
      L"--process=12abc --thread=1 --exception-pointers=4096" + database,
      L"--process=4294967295 --thread=1 --exception-pointers=4096" + database,
      L"--process=8 --exception-pointers=4096" + database,
      L"--process=8 --thread=1" + database,
      L"--process=8 --thread=1 --exception-pointers=99999999999999999999" + database,
      L"--process=8 --thread=1 --exception-pointers=4096",
  };
  for (const std::wstring& switches : cases) {
    // A handle of our own, so that a handle value parsed is a real handle;
    // the fallback handler owns it once parsed.
    std::wstring line = L"x.exe " + switches;
    // Only the lines with a well-formed process value contain this text; the four with a bad
    // process value are run as written.
    const size_t at = line.find(L"--process=8");
    if (at != std::wstring::npos) {
      // A new duplicate is made for each line, since the previous one has been given away. The 11
      // characters replaced below are the length of "--process=8".
      base::win::ScopedHandle self = base::win::DuplicateOwnHandle(::GetCurrentProcess());
      line.replace(at, 11,
                   L"--process=" + std::to_wstring(reinterpret_cast<uintptr_t>(self.Take())));
    }
    const base::CommandLine command_line = base::CommandLine::FromString(line);
    EXPECT_EQ(RunAsFallbackCrashHandler(command_line, "p", "v", "c"),
              kFallbackHandlerBadCommandLine)
        << base::WideToUTF8(line);
  }
}

TEST(FallbackCrashHandlerTest, MissingDatabaseFailsTheDumpWithTwo) {
  testing_support::ScopedTempDir temp;
  // The process value must be a real handle, so that the command line is accepted and the missing
  // database is what makes the run fail.
  base::win::ScopedHandle self = base::win::DuplicateOwnHandle(::GetCurrentProcess());
  const std::wstring line = L"x.exe --process=" +
                            std::to_wstring(reinterpret_cast<uintptr_t>(self.Take())) +
                            L" --thread=1 --exception-pointers=4096 --database=\"" +
                            (temp.path() / L"absent").wstring() + L"\"";
  EXPECT_EQ(RunAsFallbackCrashHandler(base::CommandLine::FromString(line), "p", "v", "c"),
            kFallbackHandlerDumpFailed);
  // A failed run must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / L"absent"));
}

TEST(FallbackCrashHandlerTest, ProcessThatCannotBeEndedExitsWithThreeAfterTheDump) {
  testing_support::ScopedTempDir temp;
  // The database has to exist before the run, because a missing one would end it with
  // kFallbackHandlerDumpFailed instead.
  ASSERT_TRUE(kestrel::CrashReportDatabase::Initialize(temp.path()));
  // This process plays the crashed handler, through a handle that may read it
  // but not end it.
  base::win::ScopedHandle target(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ, FALSE,
                    ::GetCurrentProcessId()));
  // Leaving out PROCESS_TERMINATE is also what keeps the test running: with that right, the call
  // under test would end this very process.
  ASSERT_TRUE(target.is_valid());
  // The record, the context and the pointers to them live on this stack frame. They stay readable
  // for the whole run because RunAsFallbackCrashHandler is called from the same function, and
  // their address is valid in the target because the target is this process.
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = 0xE0000001;
  CONTEXT context = {};
  ::RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers = {&record, &context};
  const std::wstring line =
      L"x.exe --process=" + std::to_wstring(reinterpret_cast<uintptr_t>(target.Take())) +
      L" --thread=" + std::to_wstring(::GetCurrentThreadId()) + L" --exception-pointers=" +
      std::to_wstring(reinterpret_cast<uintptr_t>(&pointers)) + L" --database=\"" +
      temp.path().wstring() + L"\"";
  EXPECT_EQ(RunAsFallbackCrashHandler(base::CommandLine::FromString(line), "p", "v", "c"),
            kFallbackHandlerTerminateFailed);
  // The report was stored before the termination was tried.
  const auto database = kestrel::CrashReportDatabase::InitializeWithoutCreating(temp.path());
  ASSERT_TRUE(database);
  std::vector<kestrel::Report> pending;
  ASSERT_EQ(database->GetPendingReports(&pending), kestrel::CrashReportDatabase::kNoError);
  // Exactly one report shows that the failed termination neither discarded the dump nor led to a
  // second one.
  EXPECT_EQ(pending.size(), 1u);
}

TEST(FallbackCrashHandlerTest, DumpTypeAndCrashKeys) {
  // These flags are expected on every channel in the table; the channel only decides whether
  // indirectly referenced memory is added.
  const uint32_t base_type = MiniDumpWithUnloadedModules | MiniDumpWithProcessThreadData |
                             MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo;
  // The "dev-m" row shows that a channel name with a suffix is treated like the plain "dev".
  const struct {
    const char* channel;
    bool indirect;
  } cases[] = {{"canary", true},  {"dev-m", true}, {"dev", true},
               {"stable", false}, {"", false},     {"beta", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(internal::MinidumpTypeForChannel(c.channel),
              base_type | (c.indirect ? MiniDumpWithIndirectlyReferencedMemory : 0))
        << c.channel;
  }

  const auto keys =
      internal::CollectCrashKeys(::GetCurrentProcess(), "Strata", "1.2", "", "kestrel-handler");
  EXPECT_EQ(keys.count("channel"), 0u);
  EXPECT_EQ(keys.at("plat"), "Win64");
  EXPECT_EQ(keys.at("ptype"), "kestrel-handler");
  EXPECT_EQ(keys.at("prod"), "Strata");
  // Wine reports no private bytes, so only the peak figures are checked.
  EXPECT_GT(std::stoull(keys.at("ProcessPeakWorkingSetSize")), 0u);
  EXPECT_GT(std::stoull(keys.at("SystemCommitLimit")), 0u);
  // The two figures may be equal, so the comparison allows it.
  EXPECT_LE(std::stoull(keys.at("SystemCommitRemaining")),
            std::stoull(keys.at("SystemCommitLimit")));
}

TEST(ExecutableVersionDetailsTest, ReadsTheResourceAndTheChannel) {
  // The product, version and special build must come from the executable's own resource, while the
  // channel is the one passed in.
  const auto details = GetExecutableVersionDetails(
      (BinDir() / L"fallback_test_handler.exe").wstring(), L"beta", false);
  EXPECT_EQ(details.product_name, L"StrataTest");
  EXPECT_EQ(details.version, L"1.2.3.4");
  EXPECT_EQ(details.special_build, L"special");
  EXPECT_EQ(details.channel_name, L"beta");

  // With the last argument true, the channel becomes "extended" in place of the "beta" passed in,
  // even though the file does not exist.
  EXPECT_EQ(GetExecutableVersionDetails(L"C:\\no\\such.exe", L"beta", true).channel_name,
            L"extended");
  const auto absent = GetExecutableVersionDetails(L"C:\\no\\such.exe", L"", false);
  // A file that cannot be read still yields a usable product name and version, so callers get
  // defaults instead of an error.
  EXPECT_EQ(absent.product_name, L"Strata");
  EXPECT_EQ(absent.version, L"0.0.0.0-devel");
  EXPECT_EQ(absent.special_build, L"");

  // A resource without "Official Build" is a development build.
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const auto kernel =
      GetExecutableVersionDetails(std::wstring(system) + L"\\kernel32.dll", L"", false);
  EXPECT_TRUE(base::EndsWith(kernel.version, L"-devel")) << base::WideToUTF8(kernel.version);
  // The suffix "-devel" is 6 characters long, so a longer string proves that something precedes
  // it.
  EXPECT_GT(kernel.version.size(), 6u);
}

TEST(FallbackCrashHandlerTest, CrashedHandlerIsDumpedIntoItsDatabaseAndEnded) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(kestrel::CrashReportDatabase::Initialize(temp.path()));
  const std::wstring event_name =
      L"fallback_test_ready_" + std::to_wstring(::GetCurrentProcessId());
  // The event must exist before the child starts, since the child opens it by name and exits with
  // 102 if it cannot. The process id in the name keeps test processes running side by side apart.
  const base::win::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  const base::win::ScopedHandle child = testing_support::StartProcess(
      L"\"" + (BinDir() / L"fallback_test_handler.exe").wstring() + L"\" --type=kestrel-handler " +
      L"--test-child-process=dev --crash=wait --ready-event=" + event_name + L" --database=\"" +
      temp.path().wstring() + L"\"");
  ASSERT_TRUE(child.is_valid());
  const HANDLE waits[] = {ready.Get(), child.Get()};
  // Waiting on the child as well makes an early exit fail at once, as WAIT_OBJECT_0 + 1, instead
  // of after the full 20 seconds. Only the ready event gives WAIT_OBJECT_0.
  ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, 20000), WAIT_OBJECT_0);
  // Address 0x10 lies in the lowest part of the address space, which Windows keeps unmapped, so
  // the new thread faults on its first instruction and crashes the child with an access violation.
  const base::win::ScopedHandle thread(
      ::CreateRemoteThread(child.Get(), nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(0x10),
                           nullptr, 0, nullptr));
  ASSERT_TRUE(thread.is_valid());
  // Wine's minidump writer takes seconds over the modules of a live process.
  ASSERT_EQ(::WaitForSingleObject(child.Get(), 120000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(child.Get(), &exit_code);
  // This code tells an end brought about by the fallback handling from an ordinary death, where
  // the exit code would be the exception's own.
  EXPECT_EQ(exit_code, kFallbackCrashTerminationCode);

  const auto database = kestrel::CrashReportDatabase::InitializeWithoutCreating(temp.path());
  ASSERT_TRUE(database);
  std::vector<kestrel::Report> pending;
  ASSERT_EQ(database->GetPendingReports(&pending), kestrel::CrashReportDatabase::kNoError);
  // This must be a fatal assertion, because pending[0] is read next.
  ASSERT_EQ(pending.size(), 1u);
  // The limit is a rough floor that rules out an empty file or a bare 32-byte header; the real
  // size varies with the system.
  EXPECT_GT(std::filesystem::file_size(pending[0].file_path), 1000u);
}

}  // namespace
}  // namespace crash_reporter
