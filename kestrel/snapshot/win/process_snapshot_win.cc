/*
 * Builds a picture of a client process by reading its memory, and hands it out through const
 * accessors. Initialize does the work in one pass: PEB data first, then modules, then the options
 * merged from those modules, which decide the memory budget for the exception and the threads that
 * follow. Extra ranges from the PEB, the modules and the unwind tables pass through one filter
 * that drops empty, unreadable and repeated ones. The unwind step comes last because it needs the
 * finished modules, exception and threads. The snapshot owns its objects, and the list accessors
 * mostly return borrowed pointers to them.
 */
#include "kestrel/snapshot/win/process_snapshot_win.h"

#include <set>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/snapshot/win/capture_unwind_data.h"
#include "kestrel/snapshot/win/process_structs.h"
#include "kestrel/snapshot/win/system_functions.h"

namespace kestrel {

namespace {

// In bytes, so the buffer below holds 32768 UTF-16 units.
constexpr size_t kMaxEnvironmentBlockSize = 65536;
// The furthest field read from an element is the name, 32 UTF-16 units at offset 28, ending at
// byte 92, so this minimum keeps every copy inside its element.
constexpr size_t kUnloadedModuleMinimumSize = 96;

// FILETIME counts 100 ns ticks from 1601. Dividing by 10 gives microseconds, and the constant is
// the distance from 1601 to 1970 in microseconds: 11644473601500000 becomes 1500000, that is 1
// second and 500000 microseconds.
TimeValue Now() {
  FILETIME filetime;
  ::GetSystemTimeAsFileTime(&filetime);
  // The high half has to be widened before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  const uint64_t ticks =
      static_cast<uint64_t>(filetime.dwHighDateTime) << 32 | filetime.dwLowDateTime;
  const int64_t microseconds = static_cast<int64_t>(ticks / 10) - 11644473600000000ll;
  TimeValue now;
  now.seconds = microseconds / 1000000;
  now.microseconds = static_cast<int32_t>(microseconds % 1000000);
  return now;
}

}  // namespace

MemoryMapRegionSnapshotWin::MemoryMapRegionSnapshotWin(const MEMORY_BASIC_INFORMATION64& info) {
  // Clears any padding and any field not assigned below, so that no indeterminate bytes can reach
  // a dump.
  memset(&memory_info_, 0, sizeof(memory_info_));
  memory_info_.BaseAddress = info.BaseAddress;
  memory_info_.AllocationBase = info.AllocationBase;
  memory_info_.AllocationProtect = info.AllocationProtect;
  memory_info_.RegionSize = info.RegionSize;
  memory_info_.State = info.State;
  memory_info_.Protect = info.Protect;
  memory_info_.Type = info.Type;
}

// Failures are handled by how much depends on the unreadable part. Without the PEB nothing more
// can be found; without the loader data just the module lists are skipped; without the process
// parameters the capture ends before the loader lock. Ranges handed to add before a failure stay
// added.
template <typename Traits>
void CapturePebData(const ProcessMemory& memory,
                    const std::function<size_t(WinVMAddress, size_t, void*)>& read_available,
                    WinVMAddress peb_address, WinVMSize peb_size,
                    const std::function<void(WinVMAddress, WinVMSize)>& add) {
  add(peb_address, peb_size);
  StructBytes peb(Traits::kPebSize);
  if (!memory.Read(peb_address, peb.size(), peb.data())) {
    LOG(ERROR) << "ReadMemory PEB";
    return;
  }
  // The length of a UNICODE_STRING is in bytes and leaves out the terminator, so the captured
  // range does too. An empty string yields size 0, which AddMemorySnapshot ignores.
  auto add_string = [&](const StructBytes& bytes, size_t offset) {
    const UnicodeStringField field = GetUnicodeString<Traits>(bytes, offset);
    add(field.buffer, field.length);
  };

  const WinVMAddress ldr_address = peb.Pointer<Traits>(Traits::kPebLdr);
  add(ldr_address, Traits::kLdrDataSize);
  StructBytes ldr(Traits::kLdrDataSize);
  if (!memory.Read(ldr_address, ldr.size(), ldr.data())) {
    LOG(ERROR) << "ReadMemory PEB_LDR_DATA";
  } else {
    for (size_t list = 0; list < 3; ++list) {
      // A loader entry carries a separate link pair for each list. Links point at that pair inside
      // the entry, not at the start of the entry, so this offset is needed both to find the entry
      // and to read its next link.
      const size_t links = Traits::kLdrEntryLinks[list];
      const WinVMAddress head = ldr_address + Traits::kLdrListHeads[list];
      const WinVMAddress last =
          ldr.Pointer<Traits>(Traits::kLdrListHeads[list] + Traits::kPointerSize);
      WinVMAddress link = ldr.Pointer<Traits>(Traits::kLdrListHeads[list]);
      // Started afresh for each list, because one module entry can be linked into several lists
      // and must not count as a revisit there.
      std::set<WinVMAddress> visited;
      // The client's lists may be corrupt: stop at the head, on a revisit and at the cap too.
      while (link != last) {
        if (link == head) break;
        if (!visited.insert(link).second) {
          LOG(ERROR) << "loader list " << list << " revisits an entry, stopping";
          break;
        }
        // Tested after the insert, so 4096 distinct links are accepted and the 4097th ends the
        // walk before its entry is read.
        if (visited.size() > kMaxLoaderListEntries) {
          LOG(ERROR) << "loader list " << list << " longer than " << kMaxLoaderListEntries
                     << " entries, stopping";
          break;
        }
        const WinVMAddress entry_address = link - links;
        StructBytes entry(Traits::kLdrEntrySize);
        // An unreadable entry has no next link to follow. It ends this list alone; the entries
        // already added are kept and the next list is still walked.
        if (!memory.Read(entry_address, entry.size(), entry.data())) break;
        add(entry_address, Traits::kLdrEntrySize);
        add_string(entry, Traits::kLdrEntryFullDllName);
        add_string(entry, Traits::kLdrEntryBaseDllName);
        link = entry.Pointer<Traits>(links);
      }
    }
  }

  const WinVMAddress parameters_address = peb.Pointer<Traits>(Traits::kPebProcessParameters);
  StructBytes parameters(Traits::kProcessParametersSize);
  if (!memory.Read(parameters_address, parameters.size(), parameters.data())) {
    LOG(ERROR) << "ReadMemory RTL_USER_PROCESS_PARAMETERS";
    return;
  }
  add(parameters_address, Traits::kProcessParametersSize);
  for (size_t offset : Traits::kProcessParametersStrings) add_string(parameters, offset);

  const WinVMAddress environment =
      parameters.Pointer<Traits>(Traits::kProcessParametersEnvironment);
  // The block has no stored length here, so its end is found by looking for two null units in a
  // row. The read may stop early at unreadable memory, and then just the bytes obtained are
  // searched.
  if (environment) {
    std::vector<wchar_t> block(kMaxEnvironmentBlockSize / sizeof(wchar_t));
    const size_t bytes = read_available(environment, kMaxEnvironmentBlockSize, block.data());
    size_t size = bytes;
    // Starts at 1 because each step also looks at the unit before it. For "A=1" followed by two
    // nulls the match is at i = 4, giving (4 + 1) * 2 = 10 bytes with both nulls included. Without
    // a match, size stays at the number of bytes read.
    for (size_t i = 1; i < bytes / sizeof(wchar_t); ++i) {
      if (block[i - 1] == L'\0' && block[i] == L'\0') {
        size = (i + 1) * sizeof(wchar_t);
        break;
      }
    }
    add(environment, size);
  }

  const WinVMAddress lock_address = peb.Pointer<Traits>(Traits::kPebLoaderLock);
  StructBytes lock(Traits::kCriticalSectionSize);
  if (!memory.Read(lock_address, lock.size(), lock.data())) {
    LOG(ERROR) << "failed to read RTL_CRITICAL_SECTION";
    return;
  }
  add(lock_address, Traits::kCriticalSectionSize);
  const WinVMAddress debug_info = lock.Pointer<Traits>(0);
  // A critical section without debug data holds -1 here. The cast to the client's pointer width
  // matters: a 32-bit client's 0xFFFFFFFF would not equal a 64-bit -1.
  if (debug_info != static_cast<typename Traits::Pointer>(-1)) {
    add(debug_info, Traits::kCriticalSectionDebugSize);
  }
}

// The template body is in this source file and the header only declares it, so other translation
// units can link against just the layouts instantiated here.
template void CapturePebData<Traits32>(const ProcessMemory&,
                                       const std::function<size_t(WinVMAddress, size_t, void*)>&,
                                       WinVMAddress, WinVMSize,
                                       const std::function<void(WinVMAddress, WinVMSize)>&);
template void CapturePebData<Traits64>(const ProcessMemory&,
                                       const std::function<size_t(WinVMAddress, size_t, void*)>&,
                                       WinVMAddress, WinVMSize,
                                       const std::function<void(WinVMAddress, WinVMSize)>&);

// Returns false if the reader cannot start, the exception information cannot be read or the
// exception cannot be built. Modules and threads that fail to initialize are left out, and the
// snapshot goes on without them.
bool ProcessSnapshotWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                                    WinVMAddress exception_information_address,
                                    WinVMAddress /*debug_critical_section_address*/) {
  snapshot_time_ = Now();
  if (!process_reader_.Initialize(process, suspension_state)) return false;
  // Overwrites an ID stored earlier, so SetClientID has to be called after Initialize to have an
  // effect. The report ID and the annotations are not touched here.
  client_id_ = UUID();
  system_.Initialize(&process_reader_);

  const ProcessInfo& info = process_reader_.GetProcessInfo();
  const ProcessMemoryWin* memory = process_reader_.Memory();
  WinVMAddress peb_address;
  WinVMSize peb_size;
  info.Peb(&peb_address, &peb_size);
  auto add = [this](WinVMAddress address, WinVMSize size) { AddMemorySnapshot(address, size); };
  auto read_available = [memory](WinVMAddress address, size_t size, void* buffer) {
    return memory->ReadAvailableMemory(address, size, buffer);
  };
  if (process_reader_.Is64Bit()) {
    CapturePebData<Traits64>(*memory, read_available, peb_address, peb_size, add);
  } else {
    CapturePebData<Traits32>(*memory, read_available, peb_address, peb_size, add);
  }

  auto readable = [&info](const CheckedAddressRange& range) {
    return info.LoggingRangeIsFullyReadable(range);
  };
  // The order of modules_ follows the reader's and matters later, because MergeKestrelOptions lets
  // earlier modules win.
  for (const ProcessInfo::Module& module : process_reader_.Modules()) {
    auto snapshot = std::make_unique<ModuleSnapshotWin>();
    if (snapshot->Initialize(memory, process_reader_.Is64Bit(), module, readable)) {
      modules_.push_back(std::move(snapshot));
    }
  }
  InitializeUnloadedModules();
  // Needs modules_ filled, and has to run before the budget is read from options_ below.
  MergeKestrelOptions();

  // One local counter is shared by pointer, so the exception and the threads draw on the same
  // allowance, with the exception served first. A null pointer means that indirectly referenced
  // memory is not to be gathered.
  uint32_t budget = options_.indirectly_referenced_memory_cap;
  uint32_t* budget_remaining =
      options_.gather_indirectly_referenced_memory == TriState::kEnabled ? &budget : nullptr;

  if (exception_information_address) {
    // Eight bytes of address followed by four of thread ID. The fields are copied out of raw bytes
    // because an ordinary struct of the two would be padded to 16 bytes.
    uint8_t record[12];
    if (!memory->Read(exception_information_address, sizeof(record), record)) {
      LOG(WARNING) << "ReadMemory ExceptionInformation failed";
      return false;
    }
    uint64_t exception_pointers;
    uint32_t thread_id;
    memcpy(&exception_pointers, record, 8);
    memcpy(&thread_id, record + 8, 4);
    exception_ = std::make_unique<ExceptionSnapshotWin>();
    if (!exception_->Initialize(&process_reader_, thread_id, exception_pointers,
                                budget_remaining)) {
      // Leaves Exception() null instead of pointing at a half-built object.
      exception_.reset();
      return false;
    }
  }

  for (const ProcessReaderWin::Thread& thread : process_reader_.Threads()) {
    auto snapshot = std::make_unique<ThreadSnapshotWin>();
    if (snapshot->Initialize(&process_reader_, thread, budget_remaining)) {
      threads_.push_back(std::move(snapshot));
    }
  }
  threads_without_context_ = process_reader_.ThreadsWithoutContext();

  for (const MEMORY_BASIC_INFORMATION64& region : info.MemoryInfo()) {
    memory_map_.push_back(std::make_unique<MemoryMapRegionSnapshotWin>(region));
  }

  for (const auto& module : modules_) {
    for (const AddressRange& range : module->ExtraMemoryRanges()) {
      AddMemorySnapshot(range.base, range.size);
    }
  }
  // Unwinding on x64 relies on tables in the image, while 32-bit x86 code has no such function
  // tables to collect.
  if (process_reader_.Is64Bit()) AddUnwindDataOfStacks();
  return true;
}

// Gives the collector the tables of modules that have an exception directory, then instruction
// pointers and stack contents, and finally adds the ranges it worked out.
void ProcessSnapshotWin::AddUnwindDataOfStacks() {
  std::vector<ModuleUnwindTable> tables;
  for (const auto& module : modules_) {
    ModuleUnwindTable table;
    table.image_base = module->Address();
    table.image_size = module->Size();
    if (module->pe_image_reader().ExceptionDirectory(&table.directory_rva, &table.directory_size)) {
      tables.push_back(table);
    }
  }
  const ProcessMemoryWin* memory = process_reader_.Memory();
  UnwindDataCollector unwind_data(memory, std::move(tables));
  // The context recorded for the exception can differ from where its thread stands now, so its
  // function is added separately.
  if (exception_) unwind_data.AddFunctionAt(exception_->Context()->InstructionPointer());
  std::vector<uint8_t> stack;
  for (const auto& thread : threads_) {
    unwind_data.AddFunctionAt(thread->Context()->InstructionPointer());
    const MemorySnapshot* region = thread->Stack();
    stack.resize(region->Size());
    // If the stack is empty or cannot be read, the thread still contributes the function at its
    // instruction pointer.
    if (!stack.empty() && memory->Read(region->Address(), stack.size(), stack.data())) {
      unwind_data.AddFunctionsOnStack(stack);
    }
  }
  for (const AddressRange& range : unwind_data.Ranges()) AddMemorySnapshot(range.base, range.size);
}

// The readability test is all or nothing: a range with one unreadable part is dropped whole.
// Repeats are matched on both address and size, so 16 bytes and 32 bytes at the same address are
// both kept.
void ProcessSnapshotWin::AddMemorySnapshot(WinVMAddress address, WinVMSize size) {
  if (size == 0) return;
  const CheckedAddressRange range(process_reader_.Is64Bit(), address, size);
  if (!process_reader_.GetProcessInfo().LoggingRangeIsFullyReadable(range)) return;
  for (const auto& existing : extra_memory_) {
    if (existing->Address() == address && existing->Size() == size) return;
  }
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  snapshot->Initialize(process_reader_.Memory(), address, size);
  extra_memory_.push_back(std::move(snapshot));
}

// Each option is settled on its own by the first module that sets it. If the first module leaves
// gathering unset, the second enables it with a cap of 4096 and a third disables it, the result is
// enabled with 4096.
void ProcessSnapshotWin::MergeKestrelOptions() {
  options_ = KestrelInfoClientOptions();
  for (const auto& module : modules_) {
    KestrelInfoClientOptions module_options;
    module->GetKestrelOptions(&module_options);
    if (options_.kestrel_handler_behavior == TriState::kUnset) {
      options_.kestrel_handler_behavior = module_options.kestrel_handler_behavior;
    }
    if (options_.system_crash_reporter_forwarding == TriState::kUnset) {
      options_.system_crash_reporter_forwarding = module_options.system_crash_reporter_forwarding;
    }
    if (options_.gather_indirectly_referenced_memory == TriState::kUnset) {
      options_.gather_indirectly_referenced_memory =
          module_options.gather_indirectly_referenced_memory;
      // The cap travels with the gathering setting, so the two always come from the same module.
      options_.indirectly_referenced_memory_cap = module_options.indirectly_referenced_memory_cap;
    }
    if (options_.kestrel_handler_behavior != TriState::kUnset &&
        options_.system_crash_reporter_forwarding != TriState::kUnset &&
        options_.gather_indirectly_referenced_memory != TriState::kUnset) {
      break;
    }
  }
}

// The unload trace is a table kept by ntdll. Its element size and count are read from this process
// and its contents from the client, and any failure just leaves the list empty.
void ProcessSnapshotWin::InitializeUnloadedModules() {
  if (!process_reader_.Is64Bit()) {
    LOG(ERROR) << "reading unloaded modules across bitness not currently supported";
    return;
  }
  RtlGetUnloadEventTraceExFunction get_trace = GetRtlGetUnloadEventTraceEx();
  if (!get_trace) return;
  ULONG* element_size = nullptr;
  ULONG* element_count = nullptr;
  void* trace_pointer = nullptr;
  get_trace(&element_size, &element_count, &trace_pointer);
  if (!element_size || !element_count) return;
  // Our own ntdll's constants; only the trace itself is the client's.
  const uint32_t size = *element_size;
  const uint32_t count = *element_count;
  const ProcessMemoryWin* memory = process_reader_.Memory();
  if (size < kUnloadedModuleMinimumSize) {
    LOG(ERROR) << "unexpected unloaded module list element size";
    return;
  }
  // ntdll lies at the same address in the client, so the pointer's address holds there too.
  uint64_t trace = 0;
  if (!memory->Read(reinterpret_cast<uintptr_t>(trace_pointer), sizeof(trace), &trace)) {
    LOG(ERROR) << "failed to read target address";
    return;
  }
  // The client has no trace table, which is not treated as an error.
  if (!trace) return;
  std::vector<uint8_t> data(static_cast<size_t>(size) * count);
  if (!memory->Read(trace, data.size(), data.data())) {
    LOG(ERROR) << "failed to read unloaded module data";
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // With elements of 96 bytes, the third one starts at byte 192 and its name at byte 220.
    const uint8_t* element = data.data() + static_cast<size_t>(i) * size;
    wchar_t name[32];
    memcpy(name, element + 28, sizeof(name));
    // A slot without a name is taken as unused. The scan continues, since later slots may be
    // filled.
    if (name[0] == L'\0') continue;
    UnloadedModuleSnapshot module;
    memcpy(&module.address, element, 8);
    memcpy(&module.size, element + 8, 8);
    memcpy(&module.timestamp, element + 20, 4);
    memcpy(&module.checksum, element + 24, 4);
    // A long name can fill all 32 units with no terminator, so the length has to be bounded.
    module.name = base::WideToUTF8(std::wstring(name, wcsnlen(name, 32)));
    unloaded_modules_.push_back(std::move(module));
  }
}

uint32_t ProcessSnapshotWin::ProcessID() const {
  return process_reader_.GetProcessInfo().ProcessID();
}

uint32_t ProcessSnapshotWin::ParentProcessID() const {
  return process_reader_.GetProcessInfo().ParentProcessID();
}

bool ProcessSnapshotWin::ProcessStartTime(TimeValue* start_time) const {
  return process_reader_.StartTime(start_time);
}

bool ProcessSnapshotWin::ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const {
  return process_reader_.CPUTimes(user_time, system_time);
}

// The pointers are borrowed from modules_ and stay valid while the snapshot lives. Threads,
// MemoryMap and ExtraMemory below follow the same rule.
std::vector<const ModuleSnapshot*> ProcessSnapshotWin::Modules() const {
  std::vector<const ModuleSnapshot*> result;
  for (const auto& module : modules_) result.push_back(module.get());
  return result;
}

std::vector<const ThreadSnapshot*> ProcessSnapshotWin::Threads() const {
  std::vector<const ThreadSnapshot*> result;
  for (const auto& thread : threads_) result.push_back(thread.get());
  return result;
}

std::vector<const MemoryMapRegionSnapshot*> ProcessSnapshotWin::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> result;
  for (const auto& region : memory_map_) result.push_back(region.get());
  return result;
}

// Unlike the other lists this one returns values, built anew on each call with the type names
// converted to UTF-8.
std::vector<HandleSnapshot> ProcessSnapshotWin::Handles() const {
  std::vector<HandleSnapshot> result;
  for (const ProcessInfo::Handle& handle : process_reader_.GetProcessInfo().Handles()) {
    HandleSnapshot snapshot;
    snapshot.type_name = base::WideToUTF8(handle.type_name);
    snapshot.handle = handle.handle;
    snapshot.attributes = handle.attributes;
    snapshot.granted_access = handle.granted_access;
    snapshot.pointer_count = handle.pointer_count;
    snapshot.handle_count = handle.handle_count;
    result.push_back(std::move(snapshot));
  }
  return result;
}

std::vector<const MemorySnapshot*> ProcessSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  for (const auto& memory : extra_memory_) result.push_back(memory.get());
  return result;
}

}  // namespace kestrel
