/*
 * Presents one loaded module of the target process: its identity, versions, client options,
 * annotations and user streams. Initialize must succeed first; it reads the PE headers, then the
 * crash-info record, then the stream list that the record points to. Version information is read
 * on first use and cached, while annotations and extra memory ranges are read from the target at
 * each call. Without a usable record the module still stands, with default options and no streams.
 */
#include "kestrel/snapshot/win/module_snapshot_win.h"

#include <set>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/snapshot/memory_snapshot_generic.h"

namespace kestrel {

// Fails only if the image or the memory range cannot be set up; missing debug data, checksum or
// crash-info record are tolerated. `memory` is kept as a pointer for later reads and must outlive
// the module.
bool ModuleSnapshotWin::Initialize(const ProcessMemory* memory, bool is_64_bit,
                                   const ProcessInfo::Module& module,
                                   RangeIsReadableFunction range_is_readable) {
  memory_ = memory;
  is_64_bit_ = is_64_bit;
  name_ = module.name;
  timestamp_ = module.timestamp;
  const std::string name = base::WideToUTF8(name_);
  if (!pe_image_reader_.Initialize(memory, is_64_bit, module.dll_base, module.size, name)) {
    return false;
  }
  DWORD age = 0;
  if (pe_image_reader_.DebugDirectoryInformation(&uuid_, &age, &pdb_name_)) {
    age_ = age;
  } else {
    // Without debug information the module gets an empty identifier and its own name in place of
    // the PDB name.
    uuid_ = UUID();
    age_ = 0;
    pdb_name_ = name;
  }
  if (!memory_range_.Initialize(memory, is_64_bit)) return false;
  if (!pe_image_reader_.CheckSum(&check_sum_)) check_sum_ = 0;

  WinVMAddress info_address;
  WinVMSize info_size;
  if (pe_image_reader_.GetKestrelInfoSection(&info_address, &info_size)) {
    ProcessMemoryRange info_range;
    // Restricts a copy, so record reads stay inside the section while memory_range_ keeps its full
    // reach for the data the record points to, which may lie elsewhere.
    if (info_range.Initialize(memory_range_) && info_range.RestrictRange(info_address, info_size)) {
      auto reader = std::make_unique<KestrelInfoReader>();
      // The reader is stored only on success, so a null kestrel_info_reader_ means there is no
      // usable record. It keeps its own bytes and does not need info_range afterwards.
      if (reader->Initialize(&info_range, info_address)) kestrel_info_reader_ = std::move(reader);
    }
  }
  // Must follow the record reader's setup, which supplies the head of the list.
  GatherUserStreams(range_is_readable);
  return true;
}

void ModuleSnapshotWin::GetKestrelOptions(KestrelInfoClientOptions* options) const {
  *options = KestrelInfoClientOptions();
  // The options were reset above, so a caller's old values do not survive when there is no record.
  if (!kestrel_info_reader_) return;
  options->kestrel_handler_behavior = kestrel_info_reader_->KestrelHandlerBehavior();
  options->system_crash_reporter_forwarding = kestrel_info_reader_->SystemCrashReporterForwarding();
  options->gather_indirectly_referenced_memory =
      kestrel_info_reader_->GatherIndirectlyReferencedMemory();
  options->indirectly_referenced_memory_cap = kestrel_info_reader_->IndirectlyReferencedMemoryCap();
}

std::string ModuleSnapshotWin::Name() const { return base::WideToUTF8(name_); }

// Reads the version resource at most once. A failure is remembered as well, so later calls return
// null without trying again.
const VS_FIXEDFILEINFO* ModuleSnapshotWin::GetFixedFileInfo() const {
  if (vs_fixed_file_info_state_ == InfoState::kUnread) {
    vs_fixed_file_info_state_ = pe_image_reader_.VSFixedFileInfo(&vs_fixed_file_info_)
                                    ? InfoState::kRead
                                    : InfoState::kFailed;
  }
  return vs_fixed_file_info_state_ == InfoState::kRead ? &vs_fixed_file_info_ : nullptr;
}

void ModuleSnapshotWin::FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                                    uint16_t* version_3) const {
  // Each 32-bit half packs two numbers: 0x000A0002 in the MS half gives 10 and 2. All four are 0
  // when there is no version information.
  const VS_FIXEDFILEINFO* info = GetFixedFileInfo();
  *version_0 = info ? HIWORD(info->dwFileVersionMS) : 0;
  *version_1 = info ? LOWORD(info->dwFileVersionMS) : 0;
  *version_2 = info ? HIWORD(info->dwFileVersionLS) : 0;
  *version_3 = info ? LOWORD(info->dwFileVersionLS) : 0;
}

void ModuleSnapshotWin::SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                                      uint16_t* version_3) const {
  // Uses the product version fields, not the file version ones.
  const VS_FIXEDFILEINFO* info = GetFixedFileInfo();
  *version_0 = info ? HIWORD(info->dwProductVersionMS) : 0;
  *version_1 = info ? LOWORD(info->dwProductVersionMS) : 0;
  *version_2 = info ? HIWORD(info->dwProductVersionLS) : 0;
  *version_3 = info ? LOWORD(info->dwProductVersionLS) : 0;
}

ModuleType ModuleSnapshotWin::GetModuleType() const {
  const VS_FIXEDFILEINFO* info = GetFixedFileInfo();
  if (!info) return kModuleTypeUnknown;
  switch (info->dwFileType) {
    case VFT_APP:
      return kModuleTypeExecutable;
    case VFT_DLL:
      return kModuleTypeSharedLibrary;
    case VFT_DRV:
    case VFT_VXD:
      return kModuleTypeLoadableModule;
    default:
      return kModuleTypeUnknown;
  }
}

void ModuleSnapshotWin::UUIDAndAge(UUID* uuid, uint32_t* age) const {
  *uuid = uuid_;
  *age = age_;
}

// The temporary reader borrows this module's image reader, but the returned map is an independent
// copy.
std::map<std::string, std::string> ModuleSnapshotWin::AnnotationsSimpleMap() const {
  return PEImageAnnotationsReader(memory_, is_64_bit_, &pe_image_reader_, Name()).SimpleMap();
}

std::vector<AnnotationSnapshot> ModuleSnapshotWin::AnnotationObjects() const {
  return PEImageAnnotationsReader(memory_, is_64_bit_, &pe_image_reader_, Name()).AnnotationsList();
}

// Returns the address ranges the client asked to have included, as stored and without checking
// that they are readable. Being a set, it holds equal ranges once.
std::set<AddressRange> ModuleSnapshotWin::ExtraMemoryRanges() const {
  std::set<AddressRange> ranges;
  if (!kestrel_info_reader_ || !kestrel_info_reader_->ExtraMemoryRanges()) return ranges;
  uint64_t bag[kSimpleAddressRangeBagEntries * 2];
  static_assert(sizeof(bag) == kSimpleAddressRangeBagSize);
  if (!memory_range_.Read(kestrel_info_reader_->ExtraMemoryRanges(), sizeof(bag), bag)) {
    LOG(WARNING) << "could not read simple address_ranges from " << Name();
    return ranges;
  }
  for (size_t i = 0; i < kSimpleAddressRangeBagEntries; ++i) {
    // A slot counts as free only if both base and size are 0.
    if (bag[2 * i] || bag[2 * i + 1]) ranges.insert({bag[2 * i], bag[2 * i + 1]});
  }
  return ranges;
}

// The pointers stay owned by the module and are valid only as long as it lives.
std::vector<const UserMinidumpStream*> ModuleSnapshotWin::CustomMinidumpStreams() const {
  std::vector<const UserMinidumpStream*> streams;
  for (const auto& stream : streams_) streams.push_back(stream.get());
  return streams;
}

// Walks the client's linked list once, during Initialize, and keeps the usable streams in list
// order. An entry that cannot be read ends the walk, since its link is unknown, while a bad stream
// is skipped.
void ModuleSnapshotWin::GatherUserStreams(const RangeIsReadableFunction& range_is_readable) {
  if (!kestrel_info_reader_) return;
  std::set<WinVMAddress> visited;
  for (WinVMAddress entry_address = kestrel_info_reader_->UserDataMinidumpStreamHead();
       entry_address;) {
    // The list comes from the client: a cycle or an endless chain must not hold the capture.
    if (!visited.insert(entry_address).second) {
      LOG(WARNING) << "user data stream list revisits an entry in " << Name() << ", stopping";
      break;
    }
    // The set also counts entries that are skipped, so this limits the entries read and not just
    // the streams kept.
    if (visited.size() > kMaxUserDataMinidumpStreams) {
      LOG(WARNING) << "user data stream list longer than " << kMaxUserDataMinidumpStreams
                   << " entries in " << Name() << ", stopping";
      break;
    }
    uint8_t entry[kUserDataMinidumpStreamListEntrySize];
    if (!memory_range_.Read(entry_address, sizeof(entry), entry)) {
      LOG(WARNING) << "could not read user data stream entry from " << Name();
      break;
    }
    uint64_t next, base_address, size;
    uint32_t stream_type;
    // The entry is a packed run of next, base, size and type; memcpy avoids unaligned access to
    // the byte buffer.
    memcpy(&next, entry, 8);
    memcpy(&base_address, entry + 8, 8);
    memcpy(&size, entry + 16, 8);
    memcpy(&stream_type, entry + 24, 4);
    // Moves on before the checks below, so that skipping an entry still reaches the next one.
    entry_address = next;
    if (size == 0) continue;
    // A stream that cannot be read or written later would cost the whole report.
    const CheckedAddressRange range(is_64_bit_, base_address, size);
    // The order matters: the size limit and range validity are settled before the callback, which
    // may be costly, gets the range. An empty callback means readability is not checked.
    if (size > kMaxUserStreamSize || !range.IsValid() ||
        (range_is_readable && !range_is_readable(range))) {
      LOG(WARNING) << "dropping user data stream of type 0x" << std::hex << stream_type << " at "
                   << RangeToString(range) << " in " << Name();
      continue;
    }
    auto memory = std::make_unique<MemorySnapshotGeneric>();
    memory->Initialize(memory_, base_address, size);
    streams_.push_back(std::make_unique<UserMinidumpStream>(stream_type, std::move(memory)));
  }
}

}  // namespace kestrel
