// An in-memory process snapshot whose parts tests fill field by field.
#ifndef KESTREL_MINIDUMP_TEST_TEST_PROCESS_SNAPSHOT_H_
#define KESTREL_MINIDUMP_TEST_TEST_PROCESS_SNAPSHOT_H_

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/snapshot/process_snapshot.h"

namespace kestrel::test {

// Bytes at an address; Read can be made to fail as a changed target would.
class TestMemorySnapshot final : public MemorySnapshot {
 public:
  TestMemorySnapshot(uint64_t address, std::vector<uint8_t> data)
      : address_(address), data_(std::move(data)) {}
  // Makes size copies of fill: (0x1000, 16, 0xAB) holds sixteen 0xAB bytes. The parentheses
  // matter, since braces would ask the vector for a two-element list instead.
  TestMemorySnapshot(uint64_t address, size_t size, uint8_t fill)
      : address_(address), data_(size, fill) {}

  // Changes Read alone. Address, Size and data go on reporting the full contents, so a caller
  // meets the failure only when it asks for the bytes.
  void set_should_fail(bool should_fail) { should_fail_ = should_fail; }
  const std::vector<uint8_t>& data() const { return data_; }

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return data_.size(); }
  bool Read(Delegate* delegate) const override {
    // Leaves before the delegate is called, so a failed read delivers no bytes at all, not a
    // partial buffer.
    if (should_fail_) return false;
    // The delegate is handed the snapshot's own buffer, not a copy, so writing through the pointer
    // would alter what later reads and merges see. Its return value becomes the result of Read.
    return delegate->MemorySnapshotDelegateRead(const_cast<uint8_t*>(data_.data()), data_.size());
  }
  // Covers both; the bytes of the union are this one's, then the other's past it.
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override {
    AddressRange merged;
    // Without a merged range there is nothing to build, and the caller gets null.
    if (!DetermineMergedRange(this, other, &merged)) return nullptr;
    std::vector<uint8_t> bytes(merged.size, 0);
    // Places a source at its offset from the merged base, which must therefore not lie above
    // either address.
    auto copy = [&](const TestMemorySnapshot* s) {
      memcpy(&bytes[s->address_ - merged.base], s->data_.data(), s->data_.size());
    };
    // The downcast is unchecked, so other has to be a TestMemorySnapshot too. Order decides the
    // overlap: with this one at 0x1000 and other at 0x1008, 16 bytes each, the union is 24 bytes;
    // other fills offsets 8 to 23, then this one overwrites 8 to 15 while filling 0 to 15.
    copy(static_cast<const TestMemorySnapshot*>(other));
    copy(this);
    // The result owns its bytes and starts with should_fail_ false, even if a source was set to
    // fail.
    return std::make_unique<TestMemorySnapshot>(merged.base, std::move(bytes));
  }

 private:
  uint64_t address_;
  std::vector<uint8_t> data_;
  bool should_fail_ = false;
};

// Each getter reports the public field behind it with no checks or derivation, so a test changes
// an answer by assigning the field, and must itself keep related fields consistent.
class TestSystemSnapshot final : public SystemSnapshot {
 public:
  CPUArchitecture GetCPUArchitecture() const override { return architecture; }
  uint32_t CPURevision() const override { return cpu_revision; }
  uint8_t CPUCount() const override { return cpu_count; }
  std::string CPUVendor() const override { return cpu_vendor; }
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override {
    *current_hz = cpu_current_hz;
    *max_hz = cpu_max_hz;
  }
  uint32_t CPUX86Signature() const override { return x86_signature; }
  uint64_t CPUX86Features() const override { return x86_features; }
  uint64_t CPUX86ExtendedFeatures() const override { return x86_extended_features; }
  uint32_t CPUX86Leaf7Features() const override { return x86_leaf7_features; }
  bool CPUX86SupportsDAZ() const override { return supports_daz; }
  OperatingSystem GetOperatingSystem() const override { return os; }
  bool OSServer() const override { return server; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override {
    *major = os_major;
    *minor = os_minor;
    *bugfix = os_bugfix;
    *build = os_build;
  }
  std::string OSVersionFull() const override { return os_version_full; }
  std::string MachineDescription() const override { return machine_description; }
  bool NXEnabled() const override { return nx_enabled; }
  // Three parameters hide fields of the same name; without this-> the right-hand sides would name
  // the output pointers instead of the stored values.
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override {
    *dst_status = this->dst_status;
    *standard_offset_seconds = standard_offset;
    *daylight_offset_seconds = daylight_offset;
    *standard_name = this->standard_name;
    *daylight_name = this->daylight_name;
  }
  uint64_t AddressMask() const override { return address_mask; }

  CPUArchitecture architecture = kCPUArchitectureX86_64;
  uint32_t cpu_revision = 0x00060055;
  uint8_t cpu_count = 4;
  std::string cpu_vendor = "GenuineIntel";
  uint64_t cpu_current_hz = 0;
  uint64_t cpu_max_hz = 0;
  uint32_t x86_signature = 0;
  uint64_t x86_features = 0;
  uint64_t x86_extended_features = 0;
  uint32_t x86_leaf7_features = 0;
  bool supports_daz = false;
  OperatingSystem os = kOperatingSystemWindows;
  bool server = false;
  int os_major = 10, os_minor = 0, os_bugfix = 18362;
  std::string os_build = "Service Pack 1";
  // Kept separately from the numeric parts: changing os_bugfix from 18362 leaves this text as it
  // is, so a test that needs them to agree sets both.
  std::string os_version_full = "10.0.18362.1350";
  std::string machine_description = "test machine";
  bool nx_enabled = true;
  DaylightSavingTimeStatus dst_status = kDoesNotObserveDaylightSavingTime;
  // In seconds, so one hour east of UTC would be 3600. Neither offset is adjusted when dst_status
  // changes.
  int standard_offset = 0, daylight_offset = 0;
  std::string standard_name = "UTC", daylight_name = "UTC";
  uint64_t address_mask = 0;
};

// A thread whose register context lives inside the object itself. The getters lend pointers into
// it, so they hold only while the thread snapshot exists.
class TestThreadSnapshot final : public ThreadSnapshot {
 public:
  // Points the context at this object's own register block, so a test can fill context_x86_64
  // directly and have Context() show the values.
  TestThreadSnapshot() {
    context.architecture = kCPUArchitectureX86_64;
    context.x86_64 = &context_x86_64;
  }
  // A copied context would still point at the source's registers and dangle once the source was
  // gone. Deleting the copy also suppresses the implicit move, so these objects are held through
  // unique_ptr.
  TestThreadSnapshot(const TestThreadSnapshot&) = delete;
  TestThreadSnapshot& operator=(const TestThreadSnapshot&) = delete;

  const CPUContext* Context() const override { return &context; }
  const MemorySnapshot* Stack() const override { return stack.get(); }
  uint64_t ThreadID() const override { return id; }
  std::string ThreadName() const override { return name; }
  int SuspendCount() const override { return suspend_count; }
  int Priority() const override { return priority; }
  uint64_t ThreadSpecificDataAddress() const override { return teb; }
  // Rebuilt on each call, in insertion order, with borrowed pointers; extra_memory keeps
  // ownership, and blocks added later appear only in a new list.
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    std::vector<const MemorySnapshot*> list;
    for (const auto& m : extra_memory) list.push_back(m.get());
    return list;
  }

  CPUContextX86_64 context_x86_64 = {};
  // Not connected by the constructor: filling it has no effect on Context() until the test also
  // switches the architecture and pointer in context.
  CPUContextX86 context_x86 = {};
  CPUContext context;
  // Null until a test assigns one, and Stack() then returns null as well.
  std::unique_ptr<TestMemorySnapshot> stack;
  uint64_t id = 0;
  std::string name;
  int suspend_count = 0;
  int priority = 0;
  uint64_t teb = 0;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory;
};

// A module described by plain fields. Strings, maps and vectors are returned as copies, so editing
// a field afterwards does not change a result already fetched, whereas custom streams are lent as
// pointers.
class TestModuleSnapshot final : public ModuleSnapshot {
 public:
  std::string Name() const override { return name; }
  uint64_t Address() const override { return address; }
  uint64_t Size() const override { return size; }
  time_t Timestamp() const override { return timestamp; }
  void FileVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const override {
    *v0 = file_version[0];
    *v1 = file_version[1];
    *v2 = file_version[2];
    *v3 = file_version[3];
  }
  void SourceVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const override {
    *v0 = source_version[0];
    *v1 = source_version[1];
    *v2 = source_version[2];
    *v3 = source_version[3];
  }
  ModuleType GetModuleType() const override { return type; }
  // The parameters hide the fields uuid and age, so this-> is what reaches the stored values.
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override {
    *uuid = this->uuid;
    *age = this->age;
  }
  std::string DebugFileName() const override { return debug_file_name; }
  std::vector<uint8_t> BuildID() const override { return build_id; }
  std::vector<std::string> AnnotationsVector() const override { return annotations_vector; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override {
    return annotations_simple_map;
  }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotation_objects; }
  // Fixed to an empty set; no field feeds it, so a test cannot supply ranges through this class.
  std::set<AddressRange> ExtraMemoryRanges() const override { return {}; }
  // The streams stay owned by custom_streams, and the returned pointers must not be used after it
  // drops them.
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override {
    std::vector<const UserMinidumpStream*> list;
    for (const auto& s : custom_streams) list.push_back(s.get());
    return list;
  }
  uint32_t CheckSum() const override { return check_sum; }
  bool HasVersionInfo() const override { return has_version_info; }

  std::string name = "C:\\test\\module.dll";
  uint64_t address = 0x10000000;
  // With the default address the module covers 0x10000000 up to, but not including, 0x10010000.
  uint64_t size = 0x10000;
  // Fits in 32 bits, so AssignTimeT would store it unchanged and without a warning.
  time_t timestamp = 0x5F000000;
  uint16_t file_version[4] = {1, 2, 3, 4};
  uint16_t source_version[4] = {5, 6, 7, 8};
  ModuleType type = kModuleTypeSharedLibrary;
  UUID uuid;
  uint32_t age = 0;
  std::string debug_file_name;
  std::vector<uint8_t> build_id;
  std::vector<std::string> annotations_vector;
  std::map<std::string, std::string> annotations_simple_map;
  std::vector<AnnotationSnapshot> annotation_objects;
  std::vector<std::unique_ptr<UserMinidumpStream>> custom_streams;
  uint32_t check_sum = 0;
  // Independent of the version arrays: with this false, FileVersion and SourceVersion still fill
  // in their numbers, so the caller has to consult HasVersionInfo itself.
  bool has_version_info = true;
};

// Exception details with their own register context, separate from that of the thread named by
// thread_id. Nothing ties the two together, so a test sets the ID and any matching registers
// itself.
class TestExceptionSnapshot final : public ExceptionSnapshot {
 public:
  // Same self-pointing setup as in TestThreadSnapshot, and the reason copying is deleted here too.
  TestExceptionSnapshot() {
    context.architecture = kCPUArchitectureX86_64;
    context.x86_64 = &context_x86_64;
  }
  TestExceptionSnapshot(const TestExceptionSnapshot&) = delete;
  TestExceptionSnapshot& operator=(const TestExceptionSnapshot&) = delete;

  const CPUContext* Context() const override { return &context; }
  uint64_t ThreadID() const override { return thread_id; }
  uint32_t Exception() const override { return code; }
  uint32_t ExceptionInfo() const override { return flags; }
  uint64_t ExceptionAddress() const override { return address; }
  // Returns a reference to the live vector, so later edits to codes show through it, unlike the
  // list from ExtraMemory.
  const std::vector<uint64_t>& Codes() const override { return codes; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    std::vector<const MemorySnapshot*> list;
    for (const auto& m : extra_memory) list.push_back(m.get());
    return list;
  }

  CPUContextX86_64 context_x86_64 = {};
  CPUContext context;
  uint64_t thread_id = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  std::vector<uint64_t> codes;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory;
};

// Keeps its own copy of the record, taken at construction and never changed by this class; edits
// to the caller's struct afterwards are not seen.
class TestMemoryMapRegionSnapshot final : public MemoryMapRegionSnapshot {
 public:
  explicit TestMemoryMapRegionSnapshot(const MinidumpMemoryInfo& info) : info_(info) {}
  // The reference points into this object and is valid only as long as the region is.
  const MinidumpMemoryInfo& AsMinidumpMemoryInfo() const override { return info_; }

 private:
  MinidumpMemoryInfo info_;
};

// Root of the snapshot tree: it owns the system, modules, threads, exception, memory map and extra
// memory, and its getters lend raw pointers to them. It has to outlive whatever reads from it, and
// the lists should be fetched after the test has finished adding parts.
class TestProcessSnapshot final : public ProcessSnapshot {
 public:
  uint32_t ProcessID() const override { return process_id; }
  uint32_t ParentProcessID() const override { return parent_process_id; }
  void SnapshotTime(TimeValue* time) const override { *time = snapshot_time; }
  bool ProcessStartTime(TimeValue* time) const override {
    *time = start_time;
    // The output is written either way; only the return value tells the caller whether to use it.
    return has_times;
  }
  bool ProcessCPUTimes(TimeValue* user, TimeValue* system) const override {
    *user = user_time;
    *system = system_time;
    // Shares has_times with ProcessStartTime, so a test cannot make one available and the other
    // not.
    return has_times;
  }
  void ReportID(UUID* id) const override { *id = report_id; }
  void ClientID(UUID* id) const override { *id = client_id; }
  // Returns the live map by reference, whereas the module getter of this name returns a copy.
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return annotations_simple_map;
  }
  const SystemSnapshot* System() const override { return system.get(); }
  // Same order as modules, so the first module added is the first one listed.
  std::vector<const ModuleSnapshot*> Modules() const override {
    std::vector<const ModuleSnapshot*> list;
    for (const auto& m : modules) list.push_back(m.get());
    return list;
  }
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return unloaded_modules; }
  std::vector<const ThreadSnapshot*> Threads() const override {
    std::vector<const ThreadSnapshot*> list;
    for (const auto& t : threads) list.push_back(t.get());
    return list;
  }
  const ExceptionSnapshot* Exception() const override { return exception.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override {
    std::vector<const MemoryMapRegionSnapshot*> list;
    for (const auto& r : memory_map) list.push_back(r.get());
    return list;
  }
  std::vector<HandleSnapshot> Handles() const override { return handles; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    std::vector<const MemorySnapshot*> list;
    for (const auto& m : extra_memory) list.push_back(m.get());
    return list;
  }
  // No field backs this one: callers get null whatever the test has set up.
  const ProcessMemory* Memory() const override { return nullptr; }

  // The returned pointer stays good as more threads are added, because growing the vector moves
  // the unique_ptr and not the thread: after AddThread(7) and AddThread(9) the first pointer still
  // refers to thread 7. IDs are not checked for duplicates, and the new thread has no stack yet.
  TestThreadSnapshot* AddThread(uint64_t id) {
    threads.push_back(std::make_unique<TestThreadSnapshot>());
    threads.back()->id = id;
    return threads.back().get();
  }
  // Only the name is replaced. Two modules added in a row both keep the default address 0x10000000
  // until the test moves one.
  TestModuleSnapshot* AddModule(const std::string& name) {
    modules.push_back(std::make_unique<TestModuleSnapshot>());
    modules.back()->name = name;
    return modules.back().get();
  }

  uint32_t process_id = 1234;
  uint32_t parent_process_id = 1;
  TimeValue snapshot_time = {1700000000, 0};
  // Its first field is 1000 below that of snapshot_time, so the process starts before the snapshot
  // is taken.
  TimeValue start_time = {1699999000, 0};
  TimeValue user_time, system_time;
  bool has_times = true;
  UUID report_id, client_id;
  std::map<std::string, std::string> annotations_simple_map;
  // Created with the snapshot, so tests can set system fields straight away and System() is
  // non-null unless a test resets it.
  std::unique_ptr<TestSystemSnapshot> system = std::make_unique<TestSystemSnapshot>();
  std::vector<std::unique_ptr<TestModuleSnapshot>> modules;
  std::vector<UnloadedModuleSnapshot> unloaded_modules;
  std::vector<std::unique_ptr<TestThreadSnapshot>> threads;
  // Null by default, which makes Exception() return null; a test that wants a crash assigns an
  // object here.
  std::unique_ptr<TestExceptionSnapshot> exception;
  std::vector<std::unique_ptr<TestMemoryMapRegionSnapshot>> memory_map;
  std::vector<HandleSnapshot> handles;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory;
};

}  // namespace kestrel::test

#endif  // KESTREL_MINIDUMP_TEST_TEST_PROCESS_SNAPSHOT_H_
