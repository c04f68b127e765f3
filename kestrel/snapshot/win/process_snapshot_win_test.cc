/*
 * Checks live snapshots against facts obtained another way, mostly on a child process started for
 * the purpose. One test compares a suspended child with what the system reports, another plants
 * exception records in the child and checks how they are interpreted, and a third looks for a
 * module the child has unloaded. The last test works on a single thread snapshot of the test
 * process itself, with the system's extended-state queries replaced by fakes that must be set
 * before and cleared after use.
 */
#include "kestrel/snapshot/win/process_snapshot_win.h"

#include <tlhelp32.h>
#include <windows.h>

#include <set>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/snapshot/win/system_functions.h"
#include "kestrel/snapshot/win/test/snapshot_test_child.h"

namespace kestrel {
namespace {

// A Toolhelp thread snapshot covers the whole system whatever process ID is passed, so the owner
// has to be compared for each entry.
std::vector<DWORD> ChildThreads(DWORD pid) {
  std::vector<DWORD> ids;
  base::win::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  // Thread32First fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Thread32First(snapshot.Get(), &entry); ok;
       ok = ::Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == pid) ids.push_back(entry.th32ThreadID);
  }
  return ids;
}

// Writes the records a crashing client leaves for the handler into the child;
// returns the address of the 12-byte exception information record.
WinVMAddress WriteExceptionRecords(HANDLE process, uint32_t thread_id, uint32_t code,
                                   const std::vector<uint64_t>& parameters,
                                   const CONTEXT& context) {
  // The block is laid out by hand: the information record at 0, the pointer pair at 0x40, the
  // exception record at 0x100 and the context at 0x400. The gaps are wide enough that no part
  // overlaps the next.
  auto* remote = static_cast<uint8_t*>(
      ::VirtualAllocEx(process, nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  // Callers check for 0 as the sign of failure.
  if (!remote) return 0;
  const auto base = reinterpret_cast<uintptr_t>(remote);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code;
  record.ExceptionFlags = 0;
  // An arbitrary address that the test can recognize when it comes back through the snapshot.
  record.ExceptionAddress = reinterpret_cast<void*>(0x12345678);
  record.NumberParameters = static_cast<DWORD>(parameters.size());
  // The record's array has room for 15 parameters, so callers must not pass more.
  for (size_t i = 0; i < parameters.size(); ++i) record.ExceptionInformation[i] = parameters[i];
  // The same order as EXCEPTION_POINTERS, record first and context second. Both are addresses in
  // the child, since the snapshot follows them there.
  const uint64_t pointers[2] = {base + 0x100, base + 0x400};
  // Only the first 12 bytes carry data, an 8-byte address and a 4-byte thread ID; the remaining
  // four stay zero.
  uint8_t information[16] = {};
  const uint64_t pointers_address = base + 0x40;
  memcpy(information, &pointers_address, 8);
  memcpy(information + 8, &thread_id, 4);
  SIZE_T written;
  ::WriteProcessMemory(process, remote, information, sizeof(information), &written);
  ::WriteProcessMemory(process, remote + 0x40, pointers, sizeof(pointers), &written);
  ::WriteProcessMemory(process, remote + 0x100, &record, sizeof(record), &written);
  ::WriteProcessMemory(process, remote + 0x400, &context, sizeof(context), &written);
  return base;
}

// Takes a snapshot without an exception and goes through nearly everything it offers, comparing
// with the system's own answers where there are any.
TEST(ProcessSnapshotWinTest, SnapshotOfASuspendedChild) {
  test::SnapshotTestChild child;
  ASSERT_TRUE(child.ok());
  // Declared before the snapshot, so the snapshot is destroyed first and the suspension covers its
  // whole life.
  ScopedProcessSuspend suspend(child.process());
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0, 0));

  EXPECT_EQ(snapshot.ProcessID(), child.process_id());
  EXPECT_EQ(snapshot.ParentProcessID(), ::GetCurrentProcessId());
  EXPECT_EQ(snapshot.Exception(), nullptr);
  TimeValue now, start;
  snapshot.SnapshotTime(&now);
  ASSERT_TRUE(snapshot.ProcessStartTime(&start));
  EXPECT_LE(start.seconds, now.seconds);
  // The child was started by this test, so a start more than two minutes back would point to a
  // wrong time conversion.
  EXPECT_GE(start.seconds, now.seconds - 120);

  KestrelInfoClientOptions options;
  snapshot.GetKestrelOptions(&options);
  // These values come from the child's own module, by way of the options merge.
  EXPECT_EQ(options.gather_indirectly_referenced_memory, TriState::kEnabled);
  EXPECT_EQ(options.indirectly_referenced_memory_cap, 4096u);

  ASSERT_FALSE(snapshot.Modules().empty());
  EXPECT_EQ(snapshot.Modules()[0]->AnnotationsSimpleMap().at("alpha"), "one");

  const auto threads = snapshot.Threads();
  std::set<uint64_t> ids;
  size_t pointed_to = 0;
  bool named = false;
  for (const ThreadSnapshot* thread : threads) {
    ids.insert(thread->ThreadID());
    // The suspension applied by this test is not reported as the thread's own, hence 0 although
    // the child is stopped.
    EXPECT_EQ(thread->SuspendCount(), 0);
    EXPECT_GT(thread->Stack()->Size(), 0u);
    EXPECT_TRUE(thread->Context()->Is64Bit());
    EXPECT_NE(thread->Context()->InstructionPointer(), 0u);
    const auto extra = thread->ExtraMemory();
    ASSERT_FALSE(extra.empty());
    // The first extra range is expected to be the thread's TEB, which is why the loop below starts
    // at index 1.
    EXPECT_EQ(extra[0]->Address(), thread->ThreadSpecificDataAddress());
    // The code around the instruction pointer is there too, outside the budget.
    const uint64_t ip = thread->Context()->InstructionPointer();
    bool has_code = false;
    for (size_t i = 1; i < extra.size(); ++i) {
      // The code window reaches from 128 bytes before the instruction pointer to 128 after it.
      // Just the first match is set aside; a second identical range would count towards the
      // budget.
      if (extra[i]->Address() == ip - 128 && extra[i]->Size() == 256 && !has_code) {
        has_code = true;
        continue;
      }
      pointed_to += extra[i]->Size();
    }
    EXPECT_TRUE(has_code);
    if (thread->ThreadName() == "kestrel named thread") named = true;
  }
  EXPECT_TRUE(named);
  // Listed while the child is still suspended, so its own threads cannot start or end between the
  // snapshot and this comparison.
  const std::vector<DWORD> expected_ids = ChildThreads(child.process_id());
  EXPECT_EQ(ids, std::set<uint64_t>(expected_ids.begin(), expected_ids.end()));
  // The budget of 4096 bytes holds: at most one 512-byte part over it.
  EXPECT_GT(pointed_to, 0u);
  EXPECT_LE(pointed_to, 4096u + 512u);

  bool has_peb = false, has_client_range = false;
  // The two ranges are recognized by size alone, since their addresses are not known to the test.
  for (const MemorySnapshot* memory : snapshot.ExtraMemory()) {
    if (memory->Size() == 852) has_peb = true;
    if (memory->Size() == 100) has_client_range = true;
  }
  EXPECT_TRUE(has_peb);
  EXPECT_TRUE(has_client_range);
  EXPECT_FALSE(snapshot.MemoryMap().empty());
  // The map covers free areas too, so it begins at address zero even though nothing is allocated
  // there.
  EXPECT_EQ(snapshot.MemoryMap()[0]->AsMinidumpMemoryInfo().BaseAddress, 0u);
  bool has_event = false;
  for (const HandleSnapshot& handle : snapshot.Handles()) {
    if (handle.type_name == "Event") has_event = true;
  }
  EXPECT_TRUE(has_event);

  const SystemSnapshot* system = snapshot.System();
  EXPECT_EQ(system->GetCPUArchitecture(), kCPUArchitectureX86_64);
  EXPECT_EQ(system->GetOperatingSystem(), kOperatingSystemWindows);
  SYSTEM_INFO system_info;
  ::GetSystemInfo(&system_info);
  // The snapshot's count stops at 255, so a machine with 256 processors has to report 255.
  EXPECT_EQ(system->CPUCount(), std::min<DWORD>(system_info.dwNumberOfProcessors, 255));
  const std::string vendor = system->CPUVendor();
  EXPECT_TRUE(vendor == "AuthenticAMD" || vendor == "GenuineIntel") << vendor;
  int major, minor, bugfix;
  std::string build;
  system->OSVersion(&major, &minor, &bugfix, &build);
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion is asked because it reports the real version, whereas GetVersionEx depends on
  // the manifest of the calling program.
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_TRUE(rtl_get_version);
  rtl_get_version(&version);
  EXPECT_EQ(static_cast<DWORD>(major), version.dwMajorVersion);
  EXPECT_EQ(static_cast<DWORD>(minor), version.dwMinorVersion);
  // The third number of the version is the Windows build number; the build string holds something
  // separate.
  EXPECT_EQ(static_cast<DWORD>(bugfix), version.dwBuildNumber);
  // Wine's kernel32 reports no target system in its version resource.
  const std::string expected_version =
      base::StringPrintf(" %d.%d.%d.%s", major, minor, bugfix, build.c_str());
  const std::string full = system->OSVersionFull();
  EXPECT_TRUE(full == "Windows NT" + expected_version || full == "Unknown" + expected_version)
      << full;
  // The low four bits of the CPUID signature are the stepping, which both values have to share.
  EXPECT_EQ(system->CPURevision() & 0xf, system->CPUX86Signature() & 0xf);
}

// Runs a real crash and a requested dump through the same child, then an address that cannot be
// read. Three distinct threads are needed: one that raises the exception, one that is blamed and
// one that is already suspended.
TEST(ProcessSnapshotWinTest, ExceptionsFromTheClientsRecords) {
  test::SnapshotTestChild child;
  ASSERT_TRUE(child.ok());
  const std::vector<DWORD> ids = ChildThreads(child.process_id());
  ASSERT_GE(ids.size(), 3u);
  const DWORD crashed = ids[1];
  const DWORD blamed = ids[2];
  const DWORD held = ids[0];

  CONTEXT context = {};
  context.ContextFlags = 0x0010001F;
  // Values unlike those of a live thread, so a context taken from the planted record can be told
  // from one read off the thread.
  context.Rip = 0x7777aaaa;
  context.Rax = 0x1234;

  // The code and parameters are what gets planted; the remaining fields are what the snapshot must
  // report. In the second case the parameters name the thread to blame and the code to report in
  // place of the simulated one.
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint64_t> parameters;
    uint64_t thread;
    uint32_t reported_code;
    uint32_t flags;
    size_t codes;
  } cases[] = {
      {"plain access violation", 0xC0000005, {1, 0x10}, crashed, 0xC0000005, 0, 2},
      {"dump requested for another thread",
       kSimulatedExceptionCode,
       {blamed, 0xC0000005},
       blamed,
       0xC0000005,
       EXCEPTION_NONCONTINUABLE,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The information record names the crashed thread in both cases, so the blamed thread can be
    // reported only by way of the parameters.
    const WinVMAddress information =
        WriteExceptionRecords(child.process(), crashed, c.code, c.parameters, context);
    ASSERT_NE(information, 0u);
    base::win::ScopedHandle held_thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, held));
    // The previous count must be 0, or the suspend counts expected below would be off.
    ASSERT_EQ(::SuspendThread(held_thread.Get()), 0u);  // as a client stops its other threads
    {
      // Lives in an inner block, so the snapshot and this suspension are gone before the held
      // thread is resumed and the next case begins.
      ScopedProcessSuspend suspend(child.process());
      ProcessSnapshotWin snapshot;
      ASSERT_TRUE(
          snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, information, 0));
      const ExceptionSnapshot* exception = snapshot.Exception();
      ASSERT_TRUE(exception);
      EXPECT_EQ(exception->ThreadID(), c.thread);
      EXPECT_EQ(exception->Exception(), c.reported_code);
      EXPECT_EQ(exception->ExceptionInfo(), c.flags);
      EXPECT_EQ(exception->Codes().size(), c.codes);
      const ThreadSnapshot* thread = nullptr;
      for (const ThreadSnapshot* candidate : snapshot.Threads()) {
        if (candidate->ThreadID() == c.thread) thread = candidate;
        if (candidate->ThreadID() == held) {
          // One lower only when the client said it stopped the others itself.
          EXPECT_EQ(candidate->SuspendCount(), c.code == kSimulatedExceptionCode ? 0 : 1);
        }
      }
      ASSERT_TRUE(thread);
      if (c.code == kSimulatedExceptionCode) {
        // A requested dump takes address and context from the live thread, so the planted
        // 0x12345678 and 0x7777aaaa must not show up.
        EXPECT_EQ(exception->ExceptionAddress(), thread->Context()->InstructionPointer());
        EXPECT_EQ(exception->Context()->InstructionPointer(),
                  thread->Context()->InstructionPointer());
      } else {
        // A real crash takes them from the planted records instead, and the second parameter,
        // 0x10, is kept as the second code.
        EXPECT_EQ(exception->ExceptionAddress(), 0x12345678u);
        EXPECT_EQ(exception->Codes()[1], 0x10u);
        EXPECT_EQ(exception->Context()->InstructionPointer(), 0x7777aaaau);
        EXPECT_EQ(exception->Context()->x86_64->rax, 0x1234u);
      }
    }
    ::ResumeThread(held_thread.Get());
  }

  // A record address that cannot be read fails the snapshot.
  test::LogCapture log;
  ProcessSnapshotWin snapshot;
  // Windows leaves the lowest 64 KB of the address space unmapped, so reading at 0x8000 fails and
  // Initialize must return false.
  EXPECT_FALSE(snapshot.Initialize(child.process(), ProcessSuspensionState::kRunning, 0x8000, 0));
  EXPECT_TRUE(log.Contains("ReadMemory ExceptionInformation failed")) << log.Text();
}

// The child is told to unload a DLL that lies beside its executable. The DLL must then be in the
// unload trace and missing from the loaded modules.
TEST(ProcessSnapshotWinTest, UnloadedModulesAreListed) {
  const std::filesystem::path module = test::SnapshotTestChild::ExecutablePath().parent_path() /
                                       L"kestrel_snapshot_test_buildid.dll";
  test::SnapshotTestChild child({L"unload:" + module.wstring()});
  ASSERT_TRUE(child.ok());
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kRunning, 0, 0));
  bool found = false;
  // The file name has 33 characters and the trace has room for 31, so the name to look for is
  // "kestrel_snapshot_test_buildid.d".
  for (const UnloadedModuleSnapshot& unloaded : snapshot.UnloadedModules()) {
    // The system's trace keeps 32 UTF-16 units, the terminator included.
    if (unloaded.name == std::string("kestrel_snapshot_test_buildid.dll").substr(0, 31)) {
      found = true;
      EXPECT_NE(unloaded.address, 0u);
      EXPECT_GT(unloaded.size, 0u);
    }
  }
  // On failure the number of entries and the first name are printed, which tells an empty trace
  // from a mismatched name.
  EXPECT_TRUE(found) << snapshot.UnloadedModules().size() << " "
                     << (snapshot.UnloadedModules().empty() ? ""
                                                            : snapshot.UnloadedModules()[0].name);
  for (const ModuleSnapshot* loaded : snapshot.Modules()) {
    EXPECT_EQ(loaded->Name().find("kestrel_snapshot_test_buildid"), std::string::npos);
  }
}

// Wine has no shadow stacks: the feature query and the located state stand in.
uint64_t g_shadow_stack[2];
// Ignores the context and answers for feature 11 alone, pointing at two words of which the second
// is the shadow stack pointer.
PVOID WINAPI FakeLocateXStateFeature(PCONTEXT, DWORD feature, PDWORD length) {
  if (feature != 11) return nullptr;
  *length = sizeof(g_shadow_stack);
  return g_shadow_stack;
}

TEST(ThreadSnapshotWinTest, ShadowStackPageIsCapturedWhenTheSystemHasOne) {
  // Page alignment makes the array's own address the page start that the check at the end compares
  // with.
  alignas(4096) static uint8_t shadow_page[2 * 4096];
  g_shadow_stack[0] = 1;
  // The pointer is placed 0x10 bytes into the page, so the test can see whether the capture is
  // rounded down to the page start.
  g_shadow_stack[1] = reinterpret_cast<uintptr_t>(shadow_page) + 0x10;
  const uint64_t features = 0x807;
  SetEnabledXStateFeaturesForTesting(&features);
  SetLocateXStateFeatureForTesting(&FakeLocateXStateFeature);

  // The reader is aimed at the test process because the fake pointer refers to memory here.
  base::win::ScopedHandle self(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(self.Get(), ProcessSuspensionState::kRunning));
  ProcessReaderWin::Thread thread;
  thread.id = 1;
  // CONTEXT needs 16-byte alignment, which a byte vector does not promise. The 16 spare bytes
  // leave room to move the start forward.
  thread.context.data.assign(sizeof(CONTEXT) + 16, 0);
  // A buffer at an address ending in 8 gets offset 8. One already aligned gives 16 - 0 = 16, which
  // the outer remainder turns into 0.
  thread.context.offset = (16 - reinterpret_cast<uintptr_t>(thread.context.data.data()) % 16) % 16;
  thread.context.context<CONTEXT>()->ContextFlags = 0x0010005F;
  thread.context.initialized = true;
  ThreadSnapshotWin snapshot;
  // A null budget turns off gathering of indirectly referenced memory, so the shadow stack page
  // has to be captured without it.
  ASSERT_TRUE(snapshot.Initialize(&reader, thread, nullptr));
  SetEnabledXStateFeaturesForTesting(nullptr);
  SetLocateXStateFeatureForTesting(nullptr);

  const CPUContextX86_64* context = snapshot.Context()->x86_64;
  EXPECT_EQ(context->xstate.enabled_features, CPUContextX86_64::kXStateCetU);
  EXPECT_EQ(context->xstate.cet_u.ssp, g_shadow_stack[1]);
  bool has_page = false;
  for (const MemorySnapshot* memory : snapshot.ExtraMemory()) {
    // The range has to be the whole page from its start, not the part from the shadow stack
    // pointer onwards.
    if (memory->Address() == reinterpret_cast<uintptr_t>(shadow_page) && memory->Size() == 4096) {
      has_page = true;
    }
  }
  EXPECT_TRUE(has_page);
}

}  // namespace
}  // namespace kestrel
