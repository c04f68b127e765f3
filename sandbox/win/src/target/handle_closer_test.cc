// The handle closer in this process: the selection rule and the port-heap
// rule as pure code, then real closes of planted objects. Wine can make a
// section with the shell-counter name but no device files and no ALPC ports.
#include "sandbox/win/src/target/handle_closer.h"

#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/win/platform_gaps/process_handle_table.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// Sets the master switch even for an empty list, so Run gets past its check while each kind not
// listed stays 0.
HandleCloserSettings Kinds(std::initializer_list<CloseKind> kinds) {
  HandleCloserSettings settings = {};
  settings.enabled = 1;
  for (CloseKind kind : kinds) settings.kinds[static_cast<uint32_t>(kind)] = 1;
  return settings;
}

// Runs each row against three settings: all kinds on, none on, and just the expected kind on. The
// last shows that a match does not lean on another kind being enabled.
TEST(HandleCloserRuleTest, SelectsByTypeNameAndEnabledKind) {
  const HandleCloserSettings all = Kinds({CloseKind::kShellCounters, CloseKind::kDeviceApiFile,
                                          CloseKind::kKsecFile, CloseKind::kCsrssPort});
  const HandleCloserSettings none = Kinds({});
  struct Case {
    const wchar_t* type;
    const wchar_t* name;
    std::optional<CloseKind> with_all;
  };
  // The near misses matter most: a trailing character, a missing separator, a longer path, other
  // letter case, or the right name on the wrong type.
  const Case cases[] = {
      {L"Section", L"\\Sessions\\1\\BaseNamedObjects\\windows_shell_global_counters",
       CloseKind::kShellCounters},
      {L"Section", L"\\windows_shell_global_counters", CloseKind::kShellCounters},
      {L"Section", L"\\BaseNamedObjects\\windows_shell_global_counters2", std::nullopt},
      {L"Section", L"windows_shell_global_counters", std::nullopt},  // no separator
      {L"File", L"\\windows_shell_global_counters", std::nullopt},
      {L"File", L"\\Device\\DeviceApi", CloseKind::kDeviceApiFile},
      {L"File", L"\\Device\\KsecDD", CloseKind::kKsecFile},
      {L"File", L"\\Device\\KsecDD\\x", std::nullopt},  // exact names only
      {L"File", L"\\device\\ksecdd", std::nullopt},
      {L"Section", L"\\Device\\KsecDD", std::nullopt},
      {L"ALPC Port", L"", CloseKind::kCsrssPort},
      {L"ALPC Port", L"\\RPC Control\\anything", CloseKind::kCsrssPort},
      {L"Event", L"\\Device\\KsecDD", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectHandleToClose(c.type, c.name, all), c.with_all) << c.type << " " << c.name;
    EXPECT_EQ(SelectHandleToClose(c.type, c.name, none), std::nullopt) << c.type << " " << c.name;
    if (c.with_all) {
      // Each kind stands alone.
      EXPECT_EQ(SelectHandleToClose(c.type, c.name, Kinds({*c.with_all})), c.with_all);
    }
  }
}

// The first row carries all the marks. Each failing row changes a single field, so a check dropped
// from IsPortHeapHeader makes at least one row fail.
TEST(HandleCloserRuleTest, PortHeapNeedsEveryMark) {
  constexpr uintptr_t kAddress = 0x12340000;
  // Bytes outside the four fields stay zero, which shows that the rule reads nothing else.
  auto header = [](uint32_t signature, uint64_t owner, uint32_t encoding, uint32_t flags) {
    std::vector<uint8_t> bytes(HeapHeaderLayout::kSize);
    std::memcpy(&bytes[HeapHeaderLayout::kSegmentSignature], &signature, 4);
    std::memcpy(&bytes[HeapHeaderLayout::kHeap], &owner, 8);
    std::memcpy(&bytes[HeapHeaderLayout::kEncodeFlagMask], &encoding, 4);
    std::memcpy(&bytes[HeapHeaderLayout::kFlags], &flags, 4);
    return bytes;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    bool port_heap;
  };
  // Under the 0xF000 mask, 0x8002 becomes 0x8000 and passes, while 0x9000 stays 0x9000 and 0x1002
  // becomes 0x1000, so both fail.
  const Case cases[] = {
      {header(0xFFEEFFEE, kAddress, 0xEEFFEEFF, 0x8000), true},
      {header(0xFFEEFFEE, kAddress, 0xEEFFEEFF, 0x8002), true},  // other groups are free
      {header(0xFFEEFFEF, kAddress, 0xEEFFEEFF, 0x8000), false},
      {header(0xFFEEFFEE, kAddress + 0x1000, 0xEEFFEEFF, 0x8000), false},
      {header(0xFFEEFFEE, kAddress, 0x00100000, 0x8000), false},
      {header(0xFFEEFFEE, kAddress, 0xEEFFEEFF, 0x9000), false},
      {header(0xFFEEFFEE, kAddress, 0xEEFFEEFF, 0x1002), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(IsPortHeapHeader(cases[i].bytes.data(), kAddress), cases[i].port_heap) << i;
}

// The query fails on a value that names no open handle, so its success serves as the answer; the
// flags themselves are ignored.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags);
}

// The type record begins with a UNICODE_STRING, hence the 8-byte alignment for its pointer. Its
// Length counts bytes, so halving it gives the 5 characters of "Event" from 10.
bool IsEvent(HANDLE handle) {
  alignas(8) uint8_t buffer[512];
  ULONG length = 0;
  if (!NT_SUCCESS(::NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(2), buffer,
                                  sizeof(buffer), &length))) {
    return false;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return std::wstring(name->Buffer, name->Length / 2) == L"Event";
}

// Holds two open sections: one under the name the shell-counter rule looks for, one under a name
// no rule matches. The process ID in the second name keeps parallel runs from sharing it.
class PlantedSectionTest : public ::testing::Test {
 protected:
  PlantedSectionTest()
      : planted_(Section(L"windows_shell_global_counters")),
        other_(Section(L"orvane_closer_test_" + std::to_wstring(::GetCurrentProcessId()))) {}
  // The closer closes the planted handle behind its ScopedHandle's back. Giving up the value first
  // keeps the destructor from closing it a second time, or from closing an unrelated handle that
  // has since received it.
  ~PlantedSectionTest() override {
    // A closed value is not ours to close again.
    if (!IsOpen(planted_.get())) (void)planted_.Take();
  }

  // A section of 4096 bytes backed by the paging file. The system places the plain name in a
  // directory of named objects, which supplies the backslash the rule expects before it.
  static ScopedHandle Section(const std::wstring& name) {
    return ScopedHandle(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
  }

  ScopedHandle planted_;
  ScopedHandle other_;
};

// The run without the shell-counter kind comes first: the section survives it, so its loss in the
// second run is due to that kind alone.
TEST_F(PlantedSectionTest, ClosesOnlyTheSelectedSection) {
  ASSERT_TRUE(planted_.is_valid() && other_.is_valid());
  // Starts as true so that the later false shows Run resets it.
  bool ports_closed = true;
  // Every other kind enabled: none of them matches anything in this process.
  HandleCloser without(Kinds({CloseKind::kDeviceApiFile, CloseKind::kKsecFile}), nullptr);
  ASSERT_TRUE(without.Run(&ports_closed));
  EXPECT_FALSE(ports_closed);
  EXPECT_TRUE(IsOpen(planted_.get()));

  // A null module name turns the stand-aside check off, so the result does not depend on what is
  // loaded.
  HandleCloser closer(Kinds({CloseKind::kShellCounters}), nullptr);
  ASSERT_TRUE(closer.Run(&ports_closed));
  EXPECT_FALSE(ports_closed);
  EXPECT_FALSE(IsOpen(planted_.get()));
  EXPECT_TRUE(IsOpen(other_.get()));
}

// kernel32.dll is loaded in any Windows process that runs this test, so it stands in for the
// diagnostic module. Run then reports success with the section still open.
TEST_F(PlantedSectionTest, StandsAsideWhileTheDiagnosticModuleIsLoaded) {
  bool ports_closed = true;
  HandleCloser closer(Kinds({CloseKind::kShellCounters}), L"kernel32.dll");
  ASSERT_TRUE(closer.Run(&ports_closed));
  EXPECT_TRUE(IsOpen(planted_.get()));
  HandleCloser with_default(Kinds({CloseKind::kShellCounters}));
  // Were the default module loaded, the next Run would also do nothing; asserting its absence
  // first makes that cause visible.
  ASSERT_EQ(::GetModuleHandleW(kHandleCloserSkipModule), nullptr);
  ASSERT_TRUE(with_default.Run(&ports_closed));
  EXPECT_FALSE(IsOpen(planted_.get()));
}

TEST(HandleCloserTest, ClosedFileValueNamesTheDummyEvent) {
  testing_support::ScopedTempDir temp;
  const std::wstring path = (temp.path() / L"f").native();
  // Share mode 0 makes a delete fail while this handle is open, so the later DeleteFileW proves
  // the close took place.
  ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.is_valid());
  // The protection mark would block a plain close, so this also covers the step that clears it.
  ASSERT_TRUE(::SetHandleInformation(file.get(), HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                     HANDLE_FLAG_PROTECT_FROM_CLOSE));
  // Ownership is given up because the closer is to close the value itself.
  const HANDLE value = file.Take();
  // The kind enabled here has no effect, as CloseAndRefill is called directly and consults no
  // settings.
  HandleCloser closer(Kinds({CloseKind::kKsecFile}));
  ASSERT_TRUE(closer.CloseAndRefill(value, /*refill=*/true));
  // The file is closed (it can be deleted) and its value is taken by an event.
  EXPECT_TRUE(::DeleteFileW(path.c_str()));
  EXPECT_TRUE(IsEvent(value));
  // The dummy event is never signaled, so a zero wait times out; a closed value would give
  // WAIT_FAILED instead.
  EXPECT_EQ(::WaitForSingleObject(value, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Takes over the event copy the closer left open, so that it is closed when the test ends.
  ScopedHandle refill(value);

  // Without a refill the value stays free; a closed value fails the close.
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE event_value = event.Take();
  ASSERT_TRUE(closer.CloseAndRefill(event_value, /*refill=*/false));
  EXPECT_FALSE(IsOpen(event_value));
  // The value is no longer open, so clearing its protection mark already fails and the close is
  // not reached.
  EXPECT_FALSE(closer.CloseAndRefill(event_value, false));
}

// Building a closer from disabled settings is allowed; the process stops only in Run. The expected
// text is the condition of that CHECK, so renaming the field breaks this test.
TEST(HandleCloserDeathTest, RunningWhileDisabledIsFatal) {
  HandleCloserSettings disabled = Kinds({CloseKind::kKsecFile});
  disabled.enabled = 0;
  EXPECT_DEATH(
      {
        HandleCloser closer(disabled);
        bool ports_closed = false;
        closer.Run(&ports_closed);
      },
      "config_.handle_closer_enabled");
}

// Under Wine the table comes from probing each value; on Windows from the
// process query. Either way it holds exactly this process's open handles.
TEST(ProcessHandleTableTest, ListsOwnHandlesAndForgetsClosedOnes) {
  // Offers 4096 slots, or 16384 bytes, and cuts the list to the returned byte length divided by 4.
  auto list = [] {
    std::vector<uint32_t> handles(4096);
    ULONG length = 0;
    EXPECT_GE(base::win::platform_gaps::QueryOwnProcessHandleTable(
                  handles.data(), static_cast<ULONG>(handles.size() * 4), &length),
              0);
    handles.resize(length / 4);
    return handles;
  };
  auto contains = [](const std::vector<uint32_t>& handles, HANDLE handle) {
    return std::find(handles.begin(), handles.end(),
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle))) != handles.end();
  };
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE value = event.get();
  const std::vector<uint32_t> with = list();
  EXPECT_TRUE(contains(with, value));
  // Checks the other direction as well: the table must not report values that are closed.
  for (uint32_t handle : with) {
    EXPECT_TRUE(IsOpen(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)))) << handle;
  }
  event.Close();
  EXPECT_FALSE(contains(list(), value));

  // Open handles above a wide stretch of closed ones are still found.
  std::vector<ScopedHandle> events;
  // With the first 1400 of 1500 events closed again, a listing that gave up after a long run of
  // closed values would miss the 100 that remain.
  for (int i = 0; i < 1500; ++i) events.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (int i = 0; i < 1400; ++i) events[i].Close();
  const std::vector<uint32_t> after_hole = list();
  for (int i = 1400; i < 1500; ++i) EXPECT_TRUE(contains(after_hole, events[i].get())) << i;

  // Too small a buffer says so and how much is needed.
  uint32_t one = 0;
  ULONG needed = 0;
  // One slot cannot hold the table. The expected status is negative as a LONG, which is the sign
  // OwnHandleValues tests for failure.
  EXPECT_EQ(base::win::platform_gaps::QueryOwnProcessHandleTable(&one, sizeof(one), &needed),
            static_cast<LONG>(0xC0000004));
  EXPECT_GT(needed, sizeof(one));
}

}  // namespace
}  // namespace sandbox
