/*
 * Checks what ProcessReaderWin, ProcessInfo and ProcessMemoryWin report about a process against an
 * independent source: Toolhelp snapshots, handles the test placed itself, suspensions it made
 * itself, or pages whose protection it set. The subject is either a freshly started child or the
 * test process itself. Most cases set up a known state first and only then initialize a reader,
 * since thread data is read once, on the first call to Threads(), and kept. The last case also
 * swaps the system read call for a lambda, so that partial copies can be produced at will.
 */
#include "kestrel/snapshot/win/process_reader_win.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <set>

#include "base/strings/string_util.h"
#include "base/win/platform_gaps/process_handle_table.h"
#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/snapshot/win/test/snapshot_test_child.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

std::vector<MODULEENTRY32W> ToolhelpModules(DWORD pid) {
  std::vector<MODULEENTRY32W> modules;
  base::win::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
  MODULEENTRY32W entry = {};
  // Toolhelp requires the structure size to be filled in beforehand; with 0 here Module32FirstW
  // fails and the list comes back empty.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Module32FirstW(snapshot.Get(), &entry); ok;
       ok = ::Module32NextW(snapshot.Get(), &entry)) {
    modules.push_back(entry);
  }
  return modules;
}

std::set<uint64_t> ToolhelpThreadIds(DWORD pid) {
  std::set<uint64_t> ids;
  // A thread snapshot covers the whole system whatever process id is passed, so the owner has to
  // be filtered in the loop.
  base::win::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Thread32First(snapshot.Get(), &entry); ok;
       ok = ::Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == pid) ids.insert(entry.th32ThreadID);
  }
  return ids;
}

// Used twice by the first test: handed to the child, then looked up in the module list read from
// it.
std::vector<std::filesystem::path> TestModules() {
  return {testing_support::BinDir() / L"kestrel_snapshot_test_pdb.dll",
          testing_support::BinDir() / L"kestrel_snapshot_test_buildid.dll"};
}

TEST(ProcessReaderWinTest, ModulesThreadsAndIdsMatchToolhelp) {
  test::SnapshotTestChild child(TestModules());
  ASSERT_TRUE(child.ok());
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(child.process(), ProcessSuspensionState::kRunning));
  const ProcessInfo& info = reader.GetProcessInfo();
  EXPECT_TRUE(info.Is64Bit());
  EXPECT_FALSE(info.IsWow64());
  EXPECT_EQ(info.ProcessID(), child.process_id());
  EXPECT_EQ(info.ParentProcessID(), ::GetCurrentProcessId());
  EXPECT_EQ(info.CommandLine(), child.command_line());
  WinVMAddress peb;
  WinVMSize peb_size;
  info.Peb(&peb, &peb_size);
  EXPECT_NE(peb, 0u);
  EXPECT_EQ(peb_size, 852u);

  const std::vector<MODULEENTRY32W> expected = ToolhelpModules(child.process_id());
  const std::vector<ProcessInfo::Module>& modules = reader.Modules();
  // Fatal on a mismatch, because the loop below indexes both lists with the same `i`. Position
  // matters too: the reader must list modules in Toolhelp's order.
  ASSERT_EQ(modules.size(), expected.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(base::WideToUTF8(expected[i].szExePath));
    EXPECT_EQ(modules[i].dll_base, reinterpret_cast<uintptr_t>(expected[i].modBaseAddr));
    EXPECT_EQ(modules[i].size, expected[i].modBaseSize);
    EXPECT_TRUE(base::EqualsCaseInsensitiveASCII(modules[i].name, expected[i].szExePath));
  }
  // The executable itself is expected at the front of the list, ahead of the DLLs.
  EXPECT_TRUE(
      base::EndsWith(base::ToLowerASCII(modules[0].name), L"kestrel_snapshot_test_child.exe"));
  // Only file names are compared, without regard to case, so a different spelling of the directory
  // does not matter.
  for (const auto& path : TestModules()) {
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](const ProcessInfo::Module& m) {
      return base::EqualsCaseInsensitiveASCII(std::filesystem::path(m.name).filename().wstring(),
                                              path.filename().wstring());
    })) << path;
  }

  std::set<uint64_t> ids;
  int named = 0;
  for (const ProcessReaderWin::Thread& thread : reader.Threads()) {
    ids.insert(thread.id);
    EXPECT_EQ(thread.suspend_count, 0u) << thread.id;
    EXPECT_NE(thread.teb_address, 0u);
    EXPECT_EQ(thread.teb_size, 6024u);
    EXPECT_GT(thread.stack_region_size, 0u);
    EXPECT_EQ(thread.priority_class, 32u);
    ASSERT_TRUE(thread.context.initialized);
    const CONTEXT* context = thread.context.context<CONTEXT>();
    // An x64 CONTEXT must be 16-byte aligned, which the start of a byte vector does not promise by
    // its type; the record's `offset` inside `data` has to make up for it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context) % 16, 0u);
    EXPECT_NE(context->Rip, 0u);
    // The stack region is half open: Rsp may equal its lowest address but must stay below address
    // plus size.
    EXPECT_GE(context->Rsp, thread.stack_region_address);
    EXPECT_LT(context->Rsp, thread.stack_region_address + thread.stack_region_size);
    if (thread.name == "kestrel named thread") ++named;
  }
  // Threads() leaves out threads whose registers could not be read, so equality with the Toolhelp
  // set also shows that none was dropped.
  EXPECT_EQ(ids, ToolhelpThreadIds(child.process_id()));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(named, 1);

  bool has_event = false;
  for (const ProcessInfo::Handle& handle : info.Handles()) {
    if (handle.type_name == L"Event") has_event = true;
  }
  EXPECT_TRUE(has_event);
  // Compares addresses, not contents: repeated calls must return the same stored list instead of a
  // new one.
  EXPECT_EQ(&info.Handles(), &info.Handles());

  TimeValue start, user, system;
  ASSERT_TRUE(reader.StartTime(&start));
  EXPECT_GT(start.seconds, 1600000000);
  EXPECT_TRUE(reader.CPUTimes(&user, &system));
}

// Handles placed in a child by DuplicateHandle, whose values and access the
// system chose and reported, appear in the child's handle list as placed.
TEST(ProcessReaderWinTest, HandlesPlacedInAChildAreListedWithTheirAccessTypeAndCounts) {
  test::SnapshotTestChild child;
  ASSERT_TRUE(child.ok());
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win::ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, nullptr));
  // INVALID_HANDLE_VALUE asks for a section backed by the paging file, so no file on disk is
  // needed.
  base::win::ScopedHandle section(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
  ASSERT_TRUE(event.is_valid() && mutex.is_valid() && section.is_valid());
  struct Placed {
    HANDLE ours;
    DWORD access;
    BOOL inherit;
    // The kernel's object type name, which differs from the API's word for a mutex: "Mutant".
    const wchar_t* type;
    uint32_t value = 0;
  };
  Placed placed[] = {
      {event.Get(), EVENT_ALL_ACCESS, TRUE, L"Event"},
      {mutex.Get(), SYNCHRONIZE, FALSE, L"Mutant"},
      {section.Get(), FILE_MAP_READ, FALSE, L"Section"},
  };
  for (Placed& p : placed) {
    HANDLE in_child = nullptr;
    // The options argument is 0, without DUPLICATE_SAME_ACCESS, so the child's handle gets exactly
    // `p.access`; that is what makes the later comparison of granted access meaningful.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), p.ours, child.process(), &in_child,
                                  p.access, p.inherit, 0));
    // Windows handle values carry only 32 significant bits, so the cast loses nothing.
    p.value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_child));
  }

  // Initialized after the handles are placed, so that its list can contain all three.
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child.process()));
  const std::vector<ProcessInfo::Handle>& handles = info.Handles();
  // Strictly ascending order also rules out the same handle value being listed twice.
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_LT(handles[i - 1].handle, handles[i].handle);
  // Wine cannot tell another process's handle attributes.
  const bool attributes_known = !base::win::platform_gaps::RunningUnderWine();
  for (const Placed& p : placed) {
    auto it = std::find_if(handles.begin(), handles.end(),
                           [&](const ProcessInfo::Handle& h) { return h.handle == p.value; });
    // Must be fatal, since the checks below dereference `it`.
    ASSERT_NE(it, handles.end()) << p.value;
    EXPECT_EQ(it->type_name, p.type);
    EXPECT_EQ(it->granted_access, p.access) << p.value;
    // Ours and the child's.
    EXPECT_EQ(it->handle_count, 2u) << p.value;
    // Each open handle also holds a reference to its object, so the reference count cannot be
    // lower than the handle count.
    EXPECT_GE(it->pointer_count, it->handle_count) << p.value;
    if (attributes_known) {
      // An inheritable handle shows as 2 in the attributes: the event has it, the mutex and the
      // section have 0.
      EXPECT_EQ(it->attributes, p.inherit ? 2u : 0u) << p.value;
    }
  }
}

// Reading this process's own handles must not list the duplicates the reading
// itself makes: the list matches what GetHandleInformation finds.
TEST(ProcessReaderWinTest, OwnHandlesAreListedWithoutTheReadersDuplicates) {
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.is_valid());
  {
    // The first reading opens what the runtime keeps for its one-time setups.
    ProcessInfo first;
    ASSERT_TRUE(first.Initialize(::GetCurrentProcess()));
    first.Handles();
  }
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(::GetCurrentProcess()));
  std::vector<uint32_t> expected(16384);
  ULONG length = 0;
  // The table is taken before Handles() runs, so a duplicate that the reading listed by mistake
  // would appear in `listed` alone and break the final comparison.
  ASSERT_EQ(base::win::platform_gaps::QueryOwnProcessHandleTable(
                expected.data(), static_cast<ULONG>(expected.size() * sizeof(uint32_t)), &length),
            0);
  // `length` is in bytes: 400 bytes, for example, would leave 100 handle values.
  expected.resize(length / sizeof(uint32_t));
  std::vector<uint32_t> listed;
  for (const ProcessInfo::Handle& handle : info.Handles()) {
    listed.push_back(handle.handle);
    if (handle.handle == reinterpret_cast<uintptr_t>(event.Get())) {
      EXPECT_EQ(handle.type_name, L"Event");
      // The test holds the only handle to this event; a duplicate counted along with it would give
      // 2.
      EXPECT_EQ(handle.handle_count, 1u);
    }
  }
  // Compares vectors, so both the values and their order must agree.
  EXPECT_EQ(listed, expected);
}

TEST(ProcessReaderWinTest, SuspendCountsLeaveOutTheHandlersOwnSuspensions) {
  test::SnapshotTestChild child;
  ASSERT_TRUE(child.ok());
  const std::set<uint64_t> ids = ToolhelpThreadIds(child.process_id());
  ASSERT_FALSE(ids.empty());
  const uint64_t held_id = *ids.rbegin();
  base::win::ScopedHandle held(
      ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, static_cast<DWORD>(held_id)));
  ASSERT_TRUE(held.is_valid());
  // SuspendThread returns the count before the call, so 0 and then 1 prove that the thread now
  // stands at 2 and that nothing else had suspended it.
  ASSERT_EQ(::SuspendThread(held.Get()), 0u);
  ASSERT_EQ(::SuspendThread(held.Get()), 1u);

  {
    ProcessReaderWin reader;
    ASSERT_TRUE(reader.Initialize(child.process(), ProcessSuspensionState::kRunning));
    for (const auto& thread : reader.Threads()) {
      // Only the test's two suspensions may show; one made by the reader to fetch registers would
      // turn 2 into 3 and 0 into 1.
      EXPECT_EQ(thread.suspend_count, thread.id == held_id ? 2u : 0u) << thread.id;
    }
  }
  {
    // Adds one suspension to each thread, so the held one stands at 3 and the others at 1. Told
    // kSuspended, the reader must take that one off again and report 2 and 0. Declared before the
    // reader, it is also destroyed after it, so the child stays suspended for the reader's whole
    // life.
    ScopedProcessSuspend suspend(child.process());
    ProcessReaderWin reader;
    ASSERT_TRUE(reader.Initialize(child.process(), ProcessSuspensionState::kSuspended));
    for (const auto& thread : reader.Threads()) {
      EXPECT_EQ(thread.suspend_count, thread.id == held_id ? 2u : 0u) << thread.id;
    }
    // The held thread is exempt and keeps 2; the others are already at 0 and must stay there, not
    // wrap around to the largest unsigned value.
    reader.DecrementThreadSuspendCounts(held_id);
    for (const auto& thread : reader.Threads()) {
      EXPECT_EQ(thread.suspend_count, thread.id == held_id ? 2u : 0u) << thread.id;
    }
    // No thread of the child has id 0, so nobody is exempt: the held thread goes from 2 to 1. This
    // changes the counts the reader has stored, not the real suspensions.
    reader.DecrementThreadSuspendCounts(0);
    for (const auto& thread : reader.Threads()) {
      EXPECT_EQ(thread.suspend_count, thread.id == held_id ? 1u : 0u) << thread.id;
    }
  }
  {
    // Claiming a suspension that did not happen: warned, counted as 0.
    test::LogCapture log;
    ProcessReaderWin reader;
    ASSERT_TRUE(reader.Initialize(child.process(), ProcessSuspensionState::kSuspended));
    for (const auto& thread : reader.Threads()) {
      // The process-wide suspension ended with the block above, so the held thread is really at 2.
      // The reader still takes one off for the claimed suspension, which gives 1.
      EXPECT_EQ(thread.suspend_count, thread.id == held_id ? 1u : 0u) << thread.id;
    }
    EXPECT_TRUE(log.Contains("should be suspended, but previous_suspend_count is 0"));
  }
  ::ResumeThread(held.Get());
  ::ResumeThread(held.Get());
}

TEST(ProcessReaderWinTest, ReadsItself) {
  base::win::ScopedHandle self(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(self.Get(), ProcessSuspensionState::kRunning));
  bool found_self = false;
  for (const auto& thread : reader.Threads()) {
    // The calling thread is the special case here: suspending itself to read its registers would
    // stop the test for good, yet it must be listed with a usable context.
    if (thread.id == ::GetCurrentThreadId()) {
      found_self = true;
      EXPECT_EQ(thread.suspend_count, 0u);
      const CONTEXT* context = thread.context.context<CONTEXT>();
      EXPECT_EQ(context->ContextFlags, 0x0010000Fu);
      EXPECT_GE(context->Rsp, thread.stack_region_address);
      EXPECT_LT(context->Rsp, thread.stack_region_address + thread.stack_region_size);
    }
  }
  // Without this, a list lacking the current thread would pass with nothing checked.
  EXPECT_TRUE(found_self);
}

// The memory map decides how far ReadAvailableMemory reads; ReadUpTo and Read
// see the same range through the system.
TEST(ProcessReaderWinTest, ReadsThatRunIntoUnreadableMemory) {
  // Four pages, set up by the calls below: page 0 is readable and filled with 'h', page 1 is a
  // guard page, page 2 is readable, and page 3 is reserved but no longer committed.
  char* pages = static_cast<char*>(
      ::VirtualAlloc(nullptr, 4 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_TRUE(pages);
  memset(pages, 'h', 4096);
  DWORD old;
  ASSERT_TRUE(::VirtualProtect(pages + 4096, 4096, PAGE_READWRITE | PAGE_GUARD, &old));
  ASSERT_TRUE(::VirtualFree(pages + 3 * 4096, 4096, MEM_DECOMMIT));

  base::win::ScopedHandle self(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(self.Get(), ProcessSuspensionState::kRunning));
  const ProcessMemoryWin* memory = reader.Memory();
  const auto address = reinterpret_cast<uintptr_t>(pages);
  std::vector<char> buffer(4 * 4096);

  // The request would end at offset 8100, inside the guard page, so it is cut at the end of page
  // 0: 4096 - 100 = 3996 bytes.
  EXPECT_EQ(memory->ReadAvailableMemory(address + 100, 8000, buffer.data()), 4096u - 100);
  EXPECT_EQ(std::string(buffer.data(), 5), "hhhhh");
  {
    test::LogCapture log;
    // Starts in the guard page; the page after it is readable again.
    EXPECT_EQ(memory->ReadAvailableMemory(address + 4096, 100 + 4096, buffer.data()), 0u);
    // 0x1064 is the requested size, 100 + 4096 = 4196.
    EXPECT_TRUE(
        log.Contains(base::StringPrintf("start of range at 0x%llx, size 0x1064 inaccessible",
                                        static_cast<unsigned long long>(address + 4096))))
        << log.Text();
  }
  {
    test::LogCapture log;
    EXPECT_EQ(memory->ReadAvailableMemory(address + 3 * 4096, 16, buffer.data()), 0u);
    EXPECT_TRUE(log.Contains("completely inaccessible")) << log.Text();
  }
  // 8192 bytes take in the guard page and must be refused, while the 4096 bytes of page 0 alone
  // are accepted.
  EXPECT_FALSE(reader.GetProcessInfo().LoggingRangeIsFullyReadable(
      CheckedAddressRange(true, address, 8192)));
  EXPECT_TRUE(reader.GetProcessInfo().LoggingRangeIsFullyReadable(
      CheckedAddressRange(true, address, 4096)));

  // A system that copies in part (Wine never does): the retry stops at the
  // first page, and Read then fails on the rest.
  ProcessMemoryWin partial;
  // A separate memory object over the same process, so the replaced read function does not affect
  // `reader`.
  partial.Initialize(self.Get(), &reader.GetProcessInfo());
  std::vector<std::pair<WinVMAddress, SIZE_T>> calls;
  partial.SetReadFunctionForTesting(
      [&](HANDLE, WinVMAddress at, void* into, SIZE_T size, SIZE_T* done) -> BOOL {
        calls.emplace_back(at, size);
        const WinVMAddress readable_end = address + 4096;
        // Stands in for the system with only page 0 readable. A read starting past it fails
        // outright; one that crosses its end fails with ERROR_PARTIAL_COPY and reports 0 bytes
        // done, so the caller has to work out a shorter size itself.
        if (at >= readable_end) {
          ::SetLastError(ERROR_NOACCESS);
          return FALSE;
        }
        if (at + size > readable_end) {
          ::SetLastError(ERROR_PARTIAL_COPY);
          *done = 0;
          return FALSE;
        }
        memcpy(into, reinterpret_cast<const void*>(at), size);
        *done = size;
        return TRUE;
      });
  // 4000 + 500 crosses the page end at 4096. The first call, for 500 bytes, fails, and the second
  // asks for the 4096 - 4000 = 96 bytes left in the page.
  EXPECT_EQ(partial.ReadUpTo(address + 4000, 500, buffer.data()), 96);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_pair(static_cast<WinVMAddress>(address + 4000), SIZE_T{96}));
  test::LogCapture log;
  // Read needs all 500 bytes: after the first 96 it goes on at `address + 4096` for the other 404,
  // which fails, and the logged address and size are those of that remainder.
  EXPECT_FALSE(partial.Read(address + 4000, 500, buffer.data()));
  EXPECT_TRUE(log.Contains(base::StringPrintf("ReadMemory at 0x%llx of 404 bytes failed",
                                              static_cast<unsigned long long>(address + 4096))))
      << log.Text();
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace kestrel
