// Dumps written by the writer read back through the reader, field by field,
// and a bounded fuzz loop over mutated dumps.
#include <cstring>
#include <random>

#include "gtest/gtest.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/minidump/minidump_file_writer.h"
#include "kestrel/minidump/test/test_process_snapshot.h"
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "testing/support/test_support.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {
namespace {

using test::TestMemorySnapshot;
using test::TestProcessSnapshot;

// Fills the 16 bytes with consecutive values from the seed, so 0x10 gives 0x10 to 0x1F. Seeds at
// least 16 apart share no byte values, which makes swapped UUIDs show up in a comparison. The cast
// wraps modulo 256 for seeds above 0xF0.
UUID MakeUUID(uint8_t seed) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  UUID uuid;
  uuid.InitializeFromBytes(bytes);
  return uuid;
}

// Builds the snapshot shared by the field-by-field test and the fuzz loop. The tests repeat
// several of these values as literals and rely on the order of threads, modules and memory, so a
// change here needs a matching change there.
std::unique_ptr<TestProcessSnapshot> RichSnapshot() {
  auto snapshot = std::make_unique<TestProcessSnapshot>();
  snapshot->process_id = 4321;
  snapshot->report_id = MakeUUID(0x10);
  snapshot->client_id = MakeUUID(0x80);
  snapshot->annotations_simple_map = {{"prod", "Orvane"}, {"ver", "1.2.3"}, {"ptype", "browser"}};
  snapshot->system->os_version_full = "10.0.18362.1350";
  snapshot->system->machine_description = "a machine";

  // The id feeds the addresses to keep the two threads distinguishable: 0x24 gives rip 0x140001024
  // and rsp 0x2400000, while 0x10 gives 0x140001010 and 0x1000000.
  for (uint64_t id : {0x10u, 0x24u}) {
    test::TestThreadSnapshot* thread = snapshot->AddThread(id);
    // The second thread has no name, which covers the empty string as well as a real one.
    thread->name = id == 0x10 ? "main" : "";
    thread->suspend_count = 1;
    thread->priority = -2;
    thread->teb = 0x7FF000 + id;
    thread->context_x86_64.rip = 0x140001000 + id;
    thread->context_x86_64.rsp = 0x100000 * id;
    thread->context_x86_64.r15 = 0xF15;
    thread->context_x86_64.rflags = 0x246;
    thread->context_x86_64.cs = 0x33;
    thread->context_x86_64.fxsave.mxcsr = 0x1F80;
    thread->context_x86_64.dr7 = 0x77;
    std::vector<uint8_t> stack(0x200);
    // Truncation to a byte gives the stacks different patterns: with id 0x10 the values repeat
    // every 16 bytes, while with 0x24 index 8 yields 288, stored as 0x20.
    for (size_t i = 0; i < stack.size(); ++i) stack[i] = static_cast<uint8_t>(i * id);
    // The stack region starts exactly at the thread's rsp.
    thread->stack = std::make_unique<TestMemorySnapshot>(0x100000 * id, std::move(stack));
  }

  test::TestModuleSnapshot* exe =
      snapshot->AddModule("C:\\Program Files\\Orvane\\orvane-browser.exe");
  exe->type = kModuleTypeExecutable;
  // The executable is identified by UUID and age, and the DLL below by a build ID, so both ways of
  // identifying a module are exercised.
  exe->uuid = MakeUUID(0x40);
  exe->age = 3;
  exe->debug_file_name = "orvane-browser.pdb";
  exe->annotations_vector = {"first", "second"};
  exe->annotations_simple_map = {{"k", "v"}};
  // The second object has an empty value, so a zero-length payload is covered too.
  exe->annotation_objects = {{"one", 1, {'x', 'y'}}, {"two", 0x8001, {}}};
  test::TestModuleSnapshot* dll = snapshot->AddModule("C:\\Windows\\System32\\ntdll.dll");
  dll->address = 0x7FFE0000;
  dll->build_id = {1, 2, 3, 4, 5};
  // The stream is attached to a module here but is read back from the process-level
  // CustomStreams().
  dll->custom_streams.push_back(std::make_unique<UserMinidumpStream>(
      0x4B6B0002, std::make_unique<TestMemorySnapshot>(0, std::vector<uint8_t>{9, 8, 7})));

  snapshot->exception = std::make_unique<test::TestExceptionSnapshot>();
  // The exception belongs to the second thread, and its address equals that thread's rip,
  // 0x140001000 + 0x24.
  snapshot->exception->thread_id = 0x24;
  snapshot->exception->code = 0xC0000005;
  snapshot->exception->flags = 0;
  snapshot->exception->address = 0x140001024;
  snapshot->exception->codes = {1, 0xDEAD};
  snapshot->exception->context_x86_64.rip = 0x140001024;

  MinidumpMemoryInfo info = {};
  info.BaseAddress = 0x10000;
  info.RegionSize = 0x1000;
  info.State = 0x1000;
  snapshot->memory_map.push_back(std::make_unique<test::TestMemoryMapRegionSnapshot>(info));
  snapshot->extra_memory.push_back(
      std::make_unique<TestMemorySnapshot>(0x500000, std::vector<uint8_t>{1, 2, 3, 4}));
  return snapshot;
}

// Serialises the snapshot into memory. A failed write is recorded with EXPECT_TRUE because
// ASSERT_TRUE needs a function that returns void; the caller then still gets whatever bytes were
// written.
std::string WriteDump(const ProcessSnapshot* snapshot) {
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(snapshot);
  StringFileWriter file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return file.string();
}

// Memory contents arrive through a delegate callback, so a local collector copies them into a
// vector that can be compared. assign replaces earlier contents, so the result is the data of the
// last callback.
std::vector<uint8_t> Bytes(const MemorySnapshot* memory) {
  struct Collector : MemorySnapshot::Delegate {
    bool MemorySnapshotDelegateRead(void* data, size_t size) override {
      bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      return true;
    }
    std::vector<uint8_t> bytes;
  } collector;
  EXPECT_TRUE(memory->Read(&collector));
  return collector.bytes;
}

TEST(MinidumpRoundTripTest, EveryFieldTheReaderExposesComesBack) {
  auto snapshot = RichSnapshot();
  StringFileReader file(WriteDump(snapshot.get()));
  ProcessSnapshotMinidump read;
  // An ASSERT, because the checks below mean nothing on a reader that failed to initialise.
  ASSERT_TRUE(read.Initialize(&file));

  EXPECT_EQ(read.ProcessID(), 4321u);
  UUID uuid;
  read.ReportID(&uuid);
  EXPECT_EQ(uuid, snapshot->report_id);
  read.ClientID(&uuid);
  EXPECT_EQ(uuid, snapshot->client_id);
  EXPECT_EQ(read.AnnotationsSimpleMap(), snapshot->annotations_simple_map);
  TimeValue time;
  read.SnapshotTime(&time);
  EXPECT_EQ(time.seconds, snapshot->snapshot_time.seconds);

  const SystemSnapshot* system = read.System();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->GetCPUArchitecture(), kCPUArchitectureX86_64);
  // RichSnapshot sets neither the CPU count nor the operating system, so these expectations depend
  // on the defaults of the test system snapshot.
  EXPECT_EQ(system->CPUCount(), 4);
  EXPECT_EQ(system->GetOperatingSystem(), kOperatingSystemWindows);
  EXPECT_EQ(system->OSVersionFull(), "10.0.18362.1350");
  int major, minor, bugfix;
  std::string build;
  system->OSVersion(&major, &minor, &bugfix, &build);
  EXPECT_EQ(major, 10);
  EXPECT_EQ(bugfix, 18362);
  // The system info writer drops the build string from OSVersion and stores CSDVersion instead, so
  // the service pack text is what comes back as the build. The bugfix number travels in
  // BuildNumber.
  EXPECT_EQ(build, "Service Pack 1");

  std::vector<const ModuleSnapshot*> modules = read.Modules();
  ASSERT_EQ(modules.size(), 2u);
  // Modules are paired by index, so the dump must also preserve their order.
  for (size_t i = 0; i < modules.size(); ++i) {
    const test::TestModuleSnapshot& expected = *snapshot->modules[i];
    const ModuleSnapshot* module = modules[i];
    EXPECT_EQ(module->Name(), expected.name);
    EXPECT_EQ(module->Address(), expected.address);
    EXPECT_EQ(module->Size(), expected.size);
    EXPECT_EQ(module->Timestamp(), expected.timestamp);
    EXPECT_EQ(module->GetModuleType(), expected.type);
    uint16_t v[4];
    module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<uint16_t>(v, v + 4), std::vector<uint16_t>({1, 2, 3, 4}));
    module->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<uint16_t>(v, v + 4), std::vector<uint16_t>({5, 6, 7, 8}));
    EXPECT_EQ(module->BuildID(), expected.build_id);
    EXPECT_EQ(module->DebugFileName(), expected.debug_file_name);
    uint32_t age;
    module->UUIDAndAge(&uuid, &age);
    // The UUID and age are compared only for a module without a build ID, which leaves out the DLL
    // and its five-byte ID.
    if (expected.build_id.empty()) {
      EXPECT_EQ(uuid, expected.uuid);
      EXPECT_EQ(age, expected.age);
    }
    EXPECT_EQ(module->AnnotationsVector(), expected.annotations_vector);
    EXPECT_EQ(module->AnnotationsSimpleMap(), expected.annotations_simple_map);
    EXPECT_EQ(module->AnnotationObjects(), expected.annotation_objects);
  }

  std::vector<const ThreadSnapshot*> threads = read.Threads();
  ASSERT_EQ(threads.size(), 2u);
  for (size_t i = 0; i < threads.size(); ++i) {
    const test::TestThreadSnapshot& expected = *snapshot->threads[i];
    const ThreadSnapshot* thread = threads[i];
    EXPECT_EQ(thread->ThreadID(), expected.id);
    EXPECT_EQ(thread->ThreadName(), expected.name);
    EXPECT_EQ(thread->SuspendCount(), expected.suspend_count);
    EXPECT_EQ(thread->Priority(), expected.priority);
    EXPECT_EQ(thread->ThreadSpecificDataAddress(), expected.teb);
    // Must hold before the next line follows the x86_64 pointer, so a mismatch ends the test here.
    ASSERT_EQ(thread->Context()->architecture, kCPUArchitectureX86_64);
    const CPUContextX86_64& context = *thread->Context()->x86_64;
    EXPECT_EQ(context.rip, expected.context_x86_64.rip);
    EXPECT_EQ(context.rsp, expected.context_x86_64.rsp);
    EXPECT_EQ(context.r15, expected.context_x86_64.r15);
    EXPECT_EQ(context.rflags, expected.context_x86_64.rflags);
    EXPECT_EQ(context.cs, expected.context_x86_64.cs);
    EXPECT_EQ(context.dr7, expected.context_x86_64.dr7);
    // On x86 processors DR5 is an alias of DR7, and the reader is expected to report the same
    // value for both although the fixture sets just dr7.
    EXPECT_EQ(context.dr5, expected.context_x86_64.dr7);
    EXPECT_EQ(context.fxsave.mxcsr, 0x1F80u);
    EXPECT_EQ(thread->Stack()->Address(), expected.stack->Address());
    EXPECT_EQ(Bytes(thread->Stack()), expected.stack->data());
  }

  const ExceptionSnapshot* exception = read.Exception();
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->ThreadID(), 0x24u);
  EXPECT_EQ(exception->Exception(), 0xC0000005u);
  EXPECT_EQ(exception->ExceptionAddress(), 0x140001024u);
  EXPECT_EQ(exception->Codes(), (std::vector<uint64_t>{1, 0xDEAD}));
  // The exception carries its own context, separate from the one in the thread list.
  EXPECT_EQ(exception->Context()->InstructionPointer(), 0x140001024u);

  ASSERT_EQ(read.MemoryMap().size(), 1u);
  EXPECT_EQ(read.MemoryMap()[0]->AsMinidumpMemoryInfo().BaseAddress, 0x10000u);
  EXPECT_EQ(read.MemoryMap()[0]->AsMinidumpMemoryInfo().RegionSize, 0x1000u);

  // Both stacks, then the extra region.
  std::vector<const MemorySnapshot*> memory = read.ExtraMemory();
  ASSERT_EQ(memory.size(), 3u);
  EXPECT_EQ(memory[2]->Address(), 0x500000u);
  EXPECT_EQ(Bytes(memory[2]), (std::vector<uint8_t>{1, 2, 3, 4}));

  ASSERT_EQ(read.CustomStreams().size(), 1u);
  // This is the stream RichSnapshot attached to the DLL, with its type and its three payload bytes
  // intact.
  EXPECT_EQ(read.CustomStreams()[0].stream_type, 0x4B6B0002u);
  EXPECT_EQ(read.CustomStreams()[0].data, (std::vector<uint8_t>{9, 8, 7}));
}

// Covers the 32-bit path, where both the context layout and the CPU part of the system info differ
// from the x86-64 test above.
TEST(MinidumpRoundTripTest, X86ContextComesBack) {
  TestProcessSnapshot snapshot;
  snapshot.system->architecture = kCPUArchitectureX86;
  // A module list is readable only beside a crash-info stream.
  snapshot.client_id = MakeUUID(1);
  test::TestThreadSnapshot* thread = snapshot.AddThread(7);
  // The architecture tag and the pointer have to change together, since the tag tells users of the
  // context which pointer to follow.
  thread->context.architecture = kCPUArchitectureX86;
  thread->context.x86 = &thread->context_x86;
  thread->context_x86.eip = 0x401000;
  thread->context_x86.esp = 0x12FF00;
  thread->context_x86.ss = 0x2B;
  thread->context_x86.dr6 = 0x66;
  thread->context_x86.fxsave.fcw = 0x37F;
  StringFileReader file(WriteDump(&snapshot));
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(read.Initialize(&file));
  ASSERT_EQ(read.Threads().size(), 1u);
  const CPUContext* context = read.Threads()[0]->Context();
  ASSERT_EQ(context->architecture, kCPUArchitectureX86);
  EXPECT_EQ(context->x86->eip, 0x401000u);
  EXPECT_EQ(context->x86->esp, 0x12FF00u);
  EXPECT_EQ(context->x86->ss, 0x2B);
  // DR4 is an alias of DR6 in the same way, so the value set in dr6 is expected here.
  EXPECT_EQ(context->x86->dr4, 0x66u);
  EXPECT_EQ(context->x86->fxsave.fcw, 0x37F);
  // The vendor name is stored for 32-bit x86 but not for x86-64, so this is the test that can
  // check it. It comes from the default of the test system snapshot.
  EXPECT_EQ(read.System()->CPUVendor(), "GenuineIntel");
}

// Mutated valid dumps: the reader may refuse them but must never crash or
// run away with memory.
TEST(MinidumpReaderFuzzTest, MutatedDumpsNeverCrashTheReader) {
  test::LogCapture quiet;
  auto snapshot = RichSnapshot();
  // Written once and copied at the start of each iteration, so mutations do not build up from one
  // dump to the next.
  const std::string valid = WriteDump(snapshot.get());
  // One seed yields one sequence of mutations, so a failing run can be repeated with the same
  // seed.
  std::mt19937 random(static_cast<uint32_t>(testing_support::TestSeed(12345)));
  int accepted = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::string dump = valid;
    // Between 1 and 8 mutations per dump.
    int mutations = 1 + static_cast<int>(random() % 8);
    // The size is checked again on each pass because a truncation may have shortened the dump. An
    // empty one would make the modulo below divide by zero.
    for (int m = 0; m < mutations && dump.size() >= 4; ++m) {
      size_t at = random() % dump.size();
      switch (random() % 4) {
        case 0:
          dump[at] = static_cast<char>(random());
          break;
        case 1: {  // a 32-bit field set to an extreme
          static const uint32_t kValues[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x10000};
          uint32_t value = kValues[random() % 6];
          // Rounds down to a multiple of four so the value lands on a whole field: offset 7
          // becomes 4. With 10 bytes left, offset 9 becomes 8, and the write is skipped because it
          // would end at 12.
          size_t aligned = at & ~size_t{3};
          if (aligned + 4 <= dump.size()) memcpy(&dump[aligned], &value, 4);
          break;
        }
        case 2:
          // The offset is below the current size, so this does shorten the dump, possibly to
          // nothing.
          dump.resize(at);
          break;
        default:
          // Flipping one bit is sure to change the byte, whereas the random byte in case 0 may
          // equal the old one.
          dump[at] = static_cast<char>(dump[at] ^ (1 << (random() % 8)));
          break;
      }
    }
    StringFileReader file(dump);
    ProcessSnapshotMinidump read;
    // A refusal is not a failure. The count just guards against a loop in which the reader rejects
    // every dump and its deeper parsing goes unexercised.
    if (read.Initialize(&file)) ++accepted;
  }
  // Some mutations only touch memory contents and still read.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace kestrel
