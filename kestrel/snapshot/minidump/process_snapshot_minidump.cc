/*
 * Builds a process snapshot from a minidump. Initialize checks the file header, loads the stream
 * directory into a map keyed by stream type, then runs the parsers for the separate streams, which
 * look up their location with FindStream. An absent stream is not an error and adds nothing, while
 * a malformed one fails the whole load. The parsers share reader_ and the directory, and several
 * use members that earlier ones fill, so their order matters. The accessors then hand out what was
 * collected, mostly as pointers to objects the snapshot still owns.
 */
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"

#include <cstring>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/snapshot/minidump/minidump_record_readers.h"

namespace kestrel {

namespace {

// Checks a list stream's declared size against header + count entries before
// the entries are read.
bool ListSizeMatches(uint64_t data_size, uint64_t header_size, uint64_t count,
                     uint64_t entry_size) {
  // A count above 2^32 cannot match any 32-bit DataSize; checking first
  // keeps the product from overflowing.
  return count <= 0xFFFFFFFFu && data_size == header_size + count * entry_size;
}

}  // namespace

ProcessSnapshotMinidump::ProcessSnapshotMinidump() = default;
ProcessSnapshotMinidump::~ProcessSnapshotMinidump() = default;

bool ProcessSnapshotMinidump::Initialize(FileReaderInterface* file_reader) {
  // The parsers append to the member containers and nothing here clears them, so an object is
  // meant to be loaded once.
  DCHECK(!initialized_);
  if (!reader_.Initialize(file_reader)) return false;
  if (!reader_.ReadAt(0, sizeof(header_), &header_)) return false;
  if (header_.Signature != kMinidumpSignature) {
    LOG(ERROR) << "minidump signature mismatch";
    return false;
  }
  if (header_.Version != kMinidumpVersion) {
    LOG(ERROR) << "minidump version mismatch";
    return false;
  }

  // Widened before multiplying, so a huge stream count cannot wrap to a small directory size.
  uint64_t directory_size = uint64_t{header_.NumberOfStreams} * sizeof(MinidumpDirectory);
  // Done before the resize, so a bogus stream count is turned down before it decides how much
  // memory to allocate.
  if (!reader_.CheckRange(header_.StreamDirectoryRva, directory_size)) return false;
  directory_.resize(header_.NumberOfStreams);
  if (!reader_.ReadAt(header_.StreamDirectoryRva, directory_size, directory_.data())) return false;
  for (const MinidumpDirectory& entry : directory_) {
    // Writers pad the directory with unused entries; they name no stream.
    if (entry.StreamType == kMinidumpStreamTypeUnused && entry.Location.DataSize == 0) continue;
    // A repeated type fails the load, so FindStream has a single answer for each type. An unused
    // entry with a nonzero size is not skipped above and is entered like the rest.
    if (!stream_map_.emplace(entry.StreamType, entry.Location).second) {
      LOG(ERROR) << "duplicate streams for type " << entry.StreamType;
      return false;
    }
    stream_types_.push_back(entry.StreamType);
  }

  // The order carries dependencies. Kestrel info supplies the module links, misc info the version
  // string for the system snapshot, and the system snapshot the architecture that threads and the
  // exception are decoded with. The || chain stops at the first failure.
  if (!InitializeKestrelInfo() || !InitializeMiscInfo() || !InitializeModules() ||
      !InitializeSystemSnapshot() || !InitializeMemoryInfo() || !InitializeMemoryList() ||
      !InitializeMemory64List() || !InitializeThreads() || !InitializeCustomStreams() ||
      !InitializeException()) {
    return false;
  }
  // Set only after every parser has succeeded, so a failed load never counts as initialized.
  initialized_ = true;
  return true;
}

// The pointer refers into stream_map_, which is completely filled before the first parser runs.
// Null means the dump has no such stream, which the parsers treat as success.
const MinidumpLocationDescriptor* ProcessSnapshotMinidump::FindStream(uint32_t type) const {
  auto it = stream_map_.find(type);
  return it == stream_map_.end() ? nullptr : &it->second;
}

// Gives the unknown architecture until InitializeSystemSnapshot has succeeded, and for good when
// the dump has no system-info stream.
CPUArchitecture ProcessSnapshotMinidump::Architecture() const {
  return system_snapshot_ ? system_snapshot_->GetCPUArchitecture() : kCPUArchitectureUnknown;
}

bool ProcessSnapshotMinidump::InitializeKestrelInfo() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeKestrelInfo);
  if (!location) return true;
  if (location->DataSize < kMinidumpKestrelInfoMinimumSize) {
    LOG(ERROR) << "kestrel_info size mismatch";
    return false;
  }
  // The record has optional trailing fields, taken in order and only when they fit whole. A stream
  // of the minimum size plus half of reserved is read at the minimum size, and address_mask is
  // considered only once reserved fits. Bytes beyond the known fields are ignored, so a longer
  // record still loads.
  size_t size = kMinidumpKestrelInfoMinimumSize;
  if (location->DataSize >= size + sizeof(kestrel_info_.reserved)) {
    size += sizeof(kestrel_info_.reserved);
    if (location->DataSize >= size + sizeof(kestrel_info_.address_mask)) {
      size += sizeof(kestrel_info_.address_mask);
    }
  }
  // Zeroes the optional fields, which a short stream leaves unread.
  kestrel_info_ = {};
  if (!reader_.ReadAt(location->Rva, size, &kestrel_info_)) return false;
  if (kestrel_info_.version != kMinidumpKestrelInfoVersion) {
    LOG(ERROR) << "kestrel_info version mismatch";
    return false;
  }
  // InitializeModuleKestrelInfo tests this flag before it uses kestrel_info_.module_list, so it is
  // set only once size and version have been accepted.
  has_kestrel_info_ = true;
  return ReadMinidumpSimpleStringDictionary(&reader_, kestrel_info_.simple_annotations,
                                            &annotations_simple_map_);
}

bool ProcessSnapshotMinidump::InitializeMiscInfo() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeMiscInfo);
  if (!location) return true;
  uint32_t size = location->DataSize;
  // The size tells which revision of the record was written, so it must equal one of the five
  // known sizes; anything between them is rejected.
  if (size != kMinidumpMiscInfoSize1 && size != kMinidumpMiscInfoSize2 &&
      size != kMinidumpMiscInfoSize3 && size != kMinidumpMiscInfoSize4 &&
      size != kMinidumpMiscInfoSize5) {
    LOG(ERROR) << "misc_info size mismatch";
    return false;
  }
  // Zeroed first because a shorter revision fills only the front of the structure.
  MinidumpMiscInfo info = {};
  if (!reader_.ReadAt(location->Rva, size, &info)) return false;
  process_id_ = info.ProcessId;
  process_create_time_ = info.ProcessCreateTime;
  process_user_time_ = info.ProcessUserTime;
  process_kernel_time_ = info.ProcessKernelTime;
  // Only the fourth and fifth revisions are long enough to have BuildString filled from the file.
  if (size >= kMinidumpMiscInfoSize4) {
    std::wstring build;
    // Stops at the first zero unit or at the end of the array, so a string that fills the whole
    // field needs no terminator.
    for (char16_t unit : info.BuildString) {
      if (unit == 0) break;
      build.push_back(static_cast<wchar_t>(unit));
    }
    full_version_ = base::WideToUTF8(build);
    // Only the part before the first semicolon is kept: "6.1; extra" becomes "6.1".
    // InitializeSystemSnapshot passes the result on.
    size_t semicolon = full_version_.find(';');
    if (semicolon != std::string::npos) full_version_.resize(semicolon);
  }
  return true;
}

// Collects the links in a map from module-list index to the location of that module's extra
// record, so InitializeModules can look them up while it walks the modules.
bool ProcessSnapshotMinidump::InitializeModuleKestrelInfo(
    std::map<uint32_t, MinidumpLocationDescriptor>* links) {
  // Other writers' dumps have no crash-info stream and so no module links.
  if (!has_kestrel_info_) return true;
  const MinidumpLocationDescriptor& list = kestrel_info_.module_list;
  if (list.Rva == 0) return true;
  uint32_t count;
  if (list.DataSize < sizeof(count)) {
    LOG(ERROR) << "module_kestrel_info_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(list.Rva, sizeof(count), &count)) return false;
  if (!ListSizeMatches(list.DataSize, sizeof(count), count,
                       sizeof(MinidumpModuleKestrelInfoLink))) {
    LOG(ERROR) << "module_kestrel_info_list size mismatch";
    return false;
  }
  std::vector<uint8_t> entries;
  // The size check above has shown that what follows the count is exactly count links, so this
  // length covers them all.
  if (!reader_.ReadVector(list.Rva + sizeof(count), list.DataSize - sizeof(count), &entries)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpModuleKestrelInfoLink link;
    memcpy(&link, &entries[i * sizeof(link)], sizeof(link));
    // Two links for one module would leave it unclear which record applies, so the load fails
    // instead of picking one.
    if (!links->emplace(link.minidump_module_list_index, link.location).second) {
      LOG(WARNING) << "duplicate module_kestrel_info_list minidump_module_list_index "
                   << link.minidump_module_list_index;
      return false;
    }
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeModules() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeModuleList);
  if (!location) return true;
  std::map<uint32_t, MinidumpLocationDescriptor> links;
  // Read before the module records, since each module needs its link at the moment it is
  // initialized.
  if (!InitializeModuleKestrelInfo(&links)) return false;

  uint32_t count;
  if (location->DataSize < sizeof(count)) {
    LOG(ERROR) << "module_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(location->Rva, sizeof(count), &count)) return false;
  if (!ListSizeMatches(location->DataSize, sizeof(count), count, sizeof(MinidumpModule))) {
    LOG(ERROR) << "module_list size mismatch";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpModule record;
    // Records are read one at a time from their place in the file: record 2 starts 4 + 2 *
    // sizeof(record) bytes into the stream. The 64-bit terms keep that sum from wrapping.
    if (!reader_.ReadAt(uint64_t{location->Rva} + sizeof(count) + uint64_t{sizeof(record)} * i,
                        sizeof(record), &record)) {
      return false;
    }
    auto it = links.find(i);
    auto module = std::make_unique<ModuleSnapshotMinidump>();
    // A module without a link gets a null location, as do all modules when the dump has no Kestrel
    // info. One module that fails to initialize fails the whole dump.
    if (!module->Initialize(&reader_, record, it == links.end() ? nullptr : &it->second)) {
      return false;
    }
    modules_.push_back(std::move(module));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeSystemSnapshot() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeSystemInfo);
  if (!location) return true;
  auto system = std::make_unique<SystemSnapshotMinidump>();
  // full_version_ comes from misc info and must already be set. The member is assigned only after
  // success, so Architecture() never consults a half-built system snapshot.
  if (!system->Initialize(&reader_, *location, full_version_)) return false;
  system_snapshot_ = std::move(system);
  return true;
}

bool ProcessSnapshotMinidump::InitializeMemoryInfo() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeMemoryInfoList);
  if (!location) return true;
  MinidumpMemoryInfoListHeader header;
  if (location->DataSize < sizeof(header)) {
    LOG(ERROR) << "memory_info_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(location->Rva, sizeof(header), &header)) return false;
  // The stream declares its own header and entry sizes. Only the layout compiled in here is
  // accepted, because the loop below steps through the entries by sizeof(info).
  if (header.SizeOfHeader != sizeof(header) || header.SizeOfEntry != sizeof(MinidumpMemoryInfo)) {
    LOG(ERROR) << "memory_info_list header mismatch";
    return false;
  }
  // NumberOfEntries comes from the file and can exceed 32 bits, which the helper rules out before
  // it multiplies.
  if (!ListSizeMatches(location->DataSize, sizeof(header), header.NumberOfEntries,
                       sizeof(MinidumpMemoryInfo))) {
    LOG(ERROR) << "memory_info_list size mismatch";
    return false;
  }
  std::vector<uint8_t> entries;
  if (!reader_.ReadVector(location->Rva + sizeof(header), location->DataSize - sizeof(header),
                          &entries)) {
    return false;
  }
  for (uint64_t i = 0; i < header.NumberOfEntries; ++i) {
    MinidumpMemoryInfo info;
    memcpy(&info, &entries[i * sizeof(info)], sizeof(info));
    memory_map_.push_back(std::make_unique<MemoryMapRegionSnapshotMinidump>(info));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeMemoryList() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeMemoryList);
  if (!location) return true;
  uint32_t count;
  if (location->DataSize < sizeof(count)) {
    LOG(ERROR) << "memory_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(location->Rva, sizeof(count), &count)) return false;
  // Some writers leave room after the descriptors; fewer bytes than the count
  // needs is never valid.
  if (location->DataSize < sizeof(count) + uint64_t{sizeof(MinidumpMemoryDescriptor)} * count) {
    LOG(ERROR) << "memory_list size mismatch";
    return false;
  }
  std::vector<uint8_t> entries;
  // Reads the bytes the count calls for rather than the rest of DataSize, which leaves out any
  // room after the descriptors.
  if (!reader_.ReadVector(location->Rva + sizeof(count),
                          uint64_t{sizeof(MinidumpMemoryDescriptor)} * count, &entries)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpMemoryDescriptor descriptor;
    memcpy(&descriptor, &entries[i * sizeof(descriptor)], sizeof(descriptor));
    auto memory = std::make_unique<MemorySnapshotMinidump>();
    if (!memory->Initialize(&reader_, descriptor)) return false;
    // InitializeMemory64List appends to the same vector, so regions from this stream come first in
    // ExtraMemory().
    extra_memory_.push_back(std::move(memory));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeMemory64List() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeMemory64List);
  if (!location) return true;
  MinidumpMemory64ListHeader header;
  if (location->DataSize < sizeof(header)) {
    LOG(ERROR) << "memory64_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(location->Rva, sizeof(header), &header)) return false;
  if (!ListSizeMatches(location->DataSize, sizeof(header), header.NumberOfMemoryRanges,
                       sizeof(MinidumpMemoryDescriptor64))) {
    LOG(ERROR) << "memory64_list size mismatch";
    return false;
  }
  std::vector<uint8_t> entries;
  if (!reader_.ReadVector(location->Rva + sizeof(header), location->DataSize - sizeof(header),
                          &entries)) {
    return false;
  }
  // The 64-bit descriptors carry no file offset of their own. The contents lie back to back from
  // BaseRva, so each offset is the sum of the sizes before it: with BaseRva 0x1000 and sizes 0x200
  // and 0x80, the ranges start at 0x1000 and 0x1200.
  uint64_t rva = header.BaseRva;
  for (uint64_t i = 0; i < header.NumberOfMemoryRanges; ++i) {
    MinidumpMemoryDescriptor64 descriptor;
    memcpy(&descriptor, &entries[i * sizeof(descriptor)], sizeof(descriptor));
    // The file reader checks each range against the file, which also keeps
    // the running offset from wrapping.
    auto memory = std::make_unique<MemorySnapshotMinidump>();
    if (!memory->Initialize(&reader_, descriptor.StartOfMemoryRange, rva, descriptor.DataSize)) {
      return false;
    }
    // Must advance by every range in list order; leaving one out would shift the contents of all
    // later ranges.
    rva += descriptor.DataSize;
    extra_memory_.push_back(std::move(memory));
  }
  return true;
}

// Gathers thread names keyed by thread id. Without the stream the map stays empty and the call
// still succeeds, so threads load without names.
bool ProcessSnapshotMinidump::InitializeThreadNames(std::map<uint32_t, std::string>* names) {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeThreadNameList);
  if (!location) return true;
  uint32_t count;
  if (location->DataSize < sizeof(count)) {
    LOG(ERROR) << "thread_name_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(location->Rva, sizeof(count), &count)) return false;
  if (!ListSizeMatches(location->DataSize, sizeof(count), count, sizeof(MinidumpThreadName))) {
    LOG(ERROR) << "thread_name_list size mismatch";
    return false;
  }
  std::vector<uint8_t> entries;
  if (!reader_.ReadVector(location->Rva + sizeof(count), location->DataSize - sizeof(count),
                          &entries)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpThreadName entry;
    memcpy(&entry, &entries[i * sizeof(entry)], sizeof(entry));
    std::string name;
    if (!ReadMinidumpUTF16String(&reader_, entry.RvaOfThreadName, &name)) return false;
    // When an id occurs twice, emplace keeps the first name and the later one is dropped without
    // an error.
    names->emplace(entry.ThreadId, std::move(name));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeThreads() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeThreadList);
  if (!location) return true;
  uint32_t count;
  if (location->DataSize < sizeof(count)) {
    LOG(ERROR) << "thread_list size mismatch";
    return false;
  }
  if (!reader_.ReadAt(location->Rva, sizeof(count), &count)) return false;
  if (!ListSizeMatches(location->DataSize, sizeof(count), count, sizeof(MinidumpThread))) {
    LOG(ERROR) << "thread_list size mismatch";
    return false;
  }
  std::map<uint32_t, std::string> names;
  // Names live in a separate stream, so they are collected before any thread is built. They are
  // read only when there is a thread list to attach them to.
  if (!InitializeThreadNames(&names)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpThread record;
    if (!reader_.ReadAt(uint64_t{location->Rva} + sizeof(count) + uint64_t{sizeof(record)} * i,
                        sizeof(record), &record)) {
      return false;
    }
    auto thread = std::make_unique<ThreadSnapshotMinidump>();
    // Architecture() is only meaningful here because the system snapshot was loaded earlier;
    // moving this parser ahead of it would pass the unknown architecture for every thread.
    if (!thread->Initialize(&reader_, record, Architecture(), names)) return false;
    threads_.push_back(std::move(thread));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeCustomStreams() {
  // Walks the directory rather than stream_map_, which is sorted by type, so custom streams keep
  // their file order and the error message can give the directory index.
  for (size_t index = 0; index < directory_.size(); ++index) {
    const MinidumpDirectory& entry = directory_[index];
    // Types up to 0xFFFF and those in the Kestrel range, both ends included, are left out. Type
    // 0x10000 is therefore the lowest that can count as custom.
    if (entry.StreamType <= 0xFFFF || (entry.StreamType >= kMinidumpStreamTypeKestrelFirst &&
                                       entry.StreamType <= kMinidumpStreamTypeKestrelLast)) {
      continue;
    }
    CustomStream stream;
    stream.stream_type = entry.StreamType;
    // The contents are copied whole and not interpreted, and one unreadable custom stream fails
    // the load.
    if (!reader_.ReadVector(entry.Location.Rva, entry.Location.DataSize, &stream.data)) {
      LOG(ERROR) << base::StringPrintf("Failed to read stream with ID 0x%x at index %zu",
                                       entry.StreamType, index);
      return false;
    }
    custom_streams_.push_back(std::move(stream));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeException() {
  const MinidumpLocationDescriptor* location = FindStream(kMinidumpStreamTypeException);
  if (!location) return true;
  auto exception = std::make_unique<ExceptionSnapshotMinidump>();
  // Like the threads, this depends on the system snapshot having been loaded for the architecture.
  if (!exception->Initialize(&reader_, *location, Architecture())) return false;
  exception_ = std::move(exception);
  return true;
}

uint32_t ProcessSnapshotMinidump::ProcessID() const {
  DCHECK(initialized_);
  return process_id_;
}

uint32_t ProcessSnapshotMinidump::ParentProcessID() const {
  NOTREACHED();
  return 0;
}

// The time comes from the file header, which counts whole seconds, so the microseconds are always
// zero.
void ProcessSnapshotMinidump::SnapshotTime(TimeValue* snapshot_time) const {
  snapshot_time->seconds = header_.TimeDateStamp;
  snapshot_time->microseconds = 0;
}

// The value is the one InitializeMiscInfo stored. True is returned whether or not the dump had a
// misc-info stream, so the result does not tell the two cases apart.
bool ProcessSnapshotMinidump::ProcessStartTime(TimeValue* start_time) const {
  start_time->seconds = process_create_time_;
  start_time->microseconds = 0;
  return true;
}

// Kernel time from the misc info is what callers receive as system time. Both values have
// whole-second resolution.
bool ProcessSnapshotMinidump::ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const {
  user_time->seconds = process_user_time_;
  user_time->microseconds = 0;
  system_time->seconds = process_kernel_time_;
  system_time->microseconds = 0;
  return true;
}

// Builds the id from the raw bytes of the Kestrel info record on each call. ReadMinidumpReportID
// relies on this and compares the result with an empty UUID.
void ProcessSnapshotMinidump::ReportID(UUID* report_id) const {
  report_id->InitializeFromBytes(kestrel_info_.report_id);
}

void ProcessSnapshotMinidump::ClientID(UUID* client_id) const {
  client_id->InitializeFromBytes(kestrel_info_.client_id);
}

// Null when the dump has no system-info stream, so callers must check before use.
const SystemSnapshot* ProcessSnapshotMinidump::System() const { return system_snapshot_.get(); }

// The pointers are borrowed and last only as long as this snapshot. Their order is that of the
// module list in the file.
std::vector<const ModuleSnapshot*> ProcessSnapshotMinidump::Modules() const {
  std::vector<const ModuleSnapshot*> modules;
  for (const auto& module : modules_) modules.push_back(module.get());
  return modules;
}

// The same objects as Modules() in the same order, but with their concrete type, for callers that
// need more than the general interface.
std::vector<const ModuleSnapshotMinidump*> ProcessSnapshotMinidump::MinidumpModules() const {
  std::vector<const ModuleSnapshotMinidump*> modules;
  for (const auto& module : modules_) modules.push_back(module.get());
  return modules;
}

std::vector<UnloadedModuleSnapshot> ProcessSnapshotMinidump::UnloadedModules() const {
  NOTREACHED();
  return {};
}

// Borrowed pointers in thread-list order; the vector is built anew on each call, while the threads
// stay owned by the snapshot.
std::vector<const ThreadSnapshot*> ProcessSnapshotMinidump::Threads() const {
  std::vector<const ThreadSnapshot*> threads;
  for (const auto& thread : threads_) threads.push_back(thread.get());
  return threads;
}

std::vector<const MemoryMapRegionSnapshot*> ProcessSnapshotMinidump::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> regions;
  for (const auto& region : memory_map_) regions.push_back(region.get());
  return regions;
}

std::vector<HandleSnapshot> ProcessSnapshotMinidump::Handles() const {
  NOTREACHED();
  return {};
}

// Holds the regions of the plain memory list followed by those of the 64-bit list. They are not
// merged or sorted, so overlapping ranges would appear separately.
std::vector<const MemorySnapshot*> ProcessSnapshotMinidump::ExtraMemory() const {
  std::vector<const MemorySnapshot*> memory;
  for (const auto& region : extra_memory_) memory.push_back(region.get());
  return memory;
}

}  // namespace kestrel
