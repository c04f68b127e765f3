/*
 * Checks the ownership rules of GenericScopedHandle, first with plain integers whose closing is
 * recorded in a list, then with real kernel handles, mapped views and thread-pool waits. The two
 * ways of handling a refused close are both covered: a kernel handle ends the process, a view is
 * logged and given up. The last tests cover GetModulePath, including paths longer than MAX_PATH.
 */
#include "base/win/scoped_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "base/logging.h"
#include "base/win/module_path.h"
#include "base/win/scoped_mapped_view.h"
#include "base/win/scoped_module.h"
#include "base/win/scoped_pool_wait.h"
#include "testing/support/test_support.h"

namespace base::win {
namespace {

// Integers as resources: zero is none, negative values are invalid.
struct CountingTraits {
  using Handle = int;
  static bool IsHandleValid(int value) { return value > 0; }
  static int NullHandle() { return 0; }
  static bool CloseOrLog(int value) {
    closed().push_back(value);
    return true;
  }
  // The list is static because the traits have no instance to hold it. It outlives each owner, so
  // a test clears it before counting.
  static std::vector<int>& closed() {
    static std::vector<int> values;
    return values;
  }
};
using ScopedCounted = GenericScopedHandle<CountingTraits>;

TEST(GenericScopedHandleTest, ClosesEachOwnedValueOnceAndNothingElse) {
  std::vector<int>& closed = CountingTraits::closed();
  closed.clear();
  {
    // Set drops a value the traits call invalid, so Get gives the null value 0 and not -1, and
    // nothing is recorded as closed.
    ScopedCounted invalid(-1);
    EXPECT_FALSE(invalid.is_valid());
    EXPECT_EQ(invalid.Get(), 0);

    ScopedCounted owner(1);
    owner.Set(1);  // the same value again is no change of owner
    // Replacing 1 by 2 closes 1, the first entry in the list.
    owner.Set(2);
    EXPECT_EQ(closed, std::vector<int>({1}));

    EXPECT_EQ(owner.Take(), 2);
    EXPECT_FALSE(owner.is_valid());

    // The owner is empty after Take, so Set(3) closes nothing. Receive then closes 3 before
    // handing out the slot, and 4 is written straight into it.
    owner.Set(3);
    *owner.Receive() = 4;
    EXPECT_EQ(closed, std::vector<int>({1, 3}));

    ScopedCounted moved(std::move(owner));
    EXPECT_FALSE(owner.is_valid());
    ScopedCounted target(5);
    // The target closes its own 5 before it takes over 4, and moved is left empty, so 4 has a
    // single owner throughout.
    target = std::move(moved);
    EXPECT_EQ(target.Get(), 4);
    EXPECT_EQ(closed, std::vector<int>({1, 3, 5}));
  }
  // Only the value still owned closes at the end; the taken 2 never does.
  EXPECT_EQ(closed, std::vector<int>({1, 3, 5, 4}));
}

TEST(GenericScopedHandleDeathTest, AKernelHandleThatWillNotCloseEndsTheProcess) {
  // 0x1234 is not null and lies below the pseudo-handle range, so the traits accept it and the
  // close reaches the system, which refuses it.
  EXPECT_DEATH(ScopedHandle(reinterpret_cast<HANDLE>(0x1234)).Close(), "CloseHandle failed");
}

TEST(GenericScopedHandleTest, AViewThatWillNotUnmapIsLoggedAndGivenUp) {
  testing_support::ScopedTempDir dir;
  const std::filesystem::path log = dir.path() / L"close.log";
  logging::LoggingSettings settings;
  settings.log_file_path = log.native();
  ASSERT_TRUE(logging::InitLogging(settings));
  // The address of a local variable is not the base of a mapped view, so UnmapViewOfFile must
  // fail.
  int not_a_view = 0;
  ScopedMappedView view(&not_a_view);
  EXPECT_FALSE(view.Close());
  // The view is given up even though the unmapping failed; otherwise the destructor would try
  // again.
  EXPECT_FALSE(view.is_valid());
  // Default settings replace the ones that name this test's log file before it is read.
  ASSERT_TRUE(logging::InitLogging(logging::LoggingSettings()));
  const std::string text = testing_support::ReadFileToString(log);
  EXPECT_NE(text.find("ERROR:"), std::string::npos) << text;
  EXPECT_NE(text.find("UnmapViewOfFile"), std::string::npos) << text;
}

TEST(GenericScopedHandleTest, ClosingAViewGivesItsAddressesBack) {
  // INVALID_HANDLE_VALUE asks for a mapping backed by the paging file, so no file on disk is
  // needed.
  const ScopedHandle mapping(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr));
  ASSERT_TRUE(mapping.is_valid());
  ScopedMappedView view(::MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_TRUE(view.is_valid());
  // Close resets the owner to null, so the address is kept here for the second query.
  void* const address = view.Get();
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_NE(::VirtualQuery(address, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_TRUE(view.Close());
  ASSERT_NE(::VirtualQuery(address, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
}

// Closing a pool wait must wait for a callback that is running, or the
// callback would outlive what it points at.
TEST(GenericScopedHandleTest, ClosingAPoolWaitWaitsForItsRunningCallback) {
  struct Shared {
    ScopedHandle entered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
  } shared;
  // An auto-reset event is cleared by the wait it satisfies, so one SetEvent gives one callback.
  const ScopedHandle trigger(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(trigger.is_valid() && shared.entered.is_valid());
  auto callback = [](void* context, BOOLEAN) {
    auto* self = static_cast<Shared*>(context);
    ++self->calls;
    ::SetEvent(self->entered.Get());
    ::Sleep(300);
    // Set after the sleep, so it is still false if Close returns while the callback is running.
    self->finished = true;
  };
  ScopedPoolWait wait;
  ASSERT_TRUE(::RegisterWaitForSingleObject(wait.Receive(), trigger.Get(), callback, &shared,
                                            INFINITE, WT_EXECUTEDEFAULT));
  ::SetEvent(trigger.Get());
  // Makes sure the callback has started before Close; otherwise Close might cancel a wait that had
  // not fired, and the test would prove nothing.
  ASSERT_EQ(::WaitForSingleObject(shared.entered.Get(), 10000), WAIT_OBJECT_0);
  wait.Close();
  EXPECT_TRUE(shared.finished);
  ::SetEvent(trigger.Get());
  ::Sleep(200);
  // The wait was registered to fire repeatedly, so a second call after the new signal would show
  // that Close had left it registered.
  EXPECT_EQ(shared.calls, 1);
}

TEST(ModulePathTest, NamesTheModuleOrFailsWithTheSystemError) {
  const std::wstring self = GetModulePath(nullptr);
  EXPECT_EQ(std::filesystem::path(self).filename(), L"base_unittests.exe");
  EXPECT_EQ(std::filesystem::path(self).parent_path(), testing_support::BinDir());

  int not_a_module = 0;
  ::SetLastError(ERROR_SUCCESS);
  // The last error was cleared just before, so a nonzero value afterwards comes from this call.
  EXPECT_EQ(GetModulePath(reinterpret_cast<HMODULE>(&not_a_module)), L"");
  EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

// A copy of a module in a directory deeper than MAX_PATH: its path, whole.
TEST(ModulePathTest, AModuleDeeperThanMaxPathGetsItsWholePath) {
  testing_support::ScopedTempDir dir;
  std::filesystem::path deep = dir.path();
  // Five names of 60 letters with their separators add 305 characters, already more than MAX_PATH
  // (260) before the temporary directory is counted.
  for (wchar_t letter : {L'a', L'b', L'c', L'd', L'e'}) deep /= std::wstring(60, letter);
  std::filesystem::create_directories(deep);
  const std::filesystem::path copy = deep / L"test_empty_module.dll";
  ASSERT_GT(copy.native().size(), static_cast<size_t>(MAX_PATH));
  std::filesystem::copy_file(testing_support::BinDir() / L"test_empty_module.dll", copy);
  const ScopedModule module(::LoadLibraryW(copy.c_str()));
  ASSERT_TRUE(module.is_valid()) << ::GetLastError();
  EXPECT_EQ(GetModulePath(module.Get()), copy.native());
}

}  // namespace
}  // namespace base::win
