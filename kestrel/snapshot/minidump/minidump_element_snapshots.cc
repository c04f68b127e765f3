/*
 * Rebuilds the pieces of a process snapshot from minidump records, keeping copies so that the
 * accessors answer without going back to the file. The Initialize methods read through a
 * MinidumpFileReader and return false on failure, after which an object may be partly filled and
 * should be dropped. Threads and the exception hand their context location to MinidumpContext,
 * which loads the bytes and lets ConvertMinidumpContext turn them into a CPUContext, so the caller
 * must know the architecture by then. Values such as version parts and the module type are derived
 * from the stored record on demand.
 */
#include "kestrel/snapshot/minidump/minidump_element_snapshots.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "kestrel/snapshot/minidump/minidump_record_readers.h"

namespace kestrel {

// Unpacks the descriptor for the general overload; its 32-bit offset and size widen to 64 bits.
bool MemorySnapshotMinidump::Initialize(MinidumpFileReader* reader,
                                        const MinidumpMemoryDescriptor& descriptor) {
  return Initialize(reader, descriptor.StartOfMemoryRange, descriptor.Memory.Rva,
                    descriptor.Memory.DataSize);
}

bool MemorySnapshotMinidump::Initialize(MinidumpFileReader* reader, uint64_t address, uint64_t rva,
                                        uint64_t size) {
  // The address is the range's place in the dumped process and rva its place in the file. The
  // address is just recorded, while rva and size are what the reader checks.
  address_ = address;
  return reader->ReadVector(rva, size, &data_);
}

// Delivers the stored bytes in a single call and returns the delegate's own result. An empty range
// still makes the call, with a null pointer and size 0.
bool MemorySnapshotMinidump::Read(Delegate* delegate) const {
  // The delegate takes a mutable pointer, hence the const_cast. A delegate that wrote through it
  // would change what later reads of this snapshot see.
  return delegate->MemorySnapshotDelegateRead(
      data_.empty() ? nullptr : const_cast<uint8_t*>(data_.data()), data_.size());
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotMinidump::MergeWithOtherSnapshot(
    const MemorySnapshot*) const {
  NOTREACHED();
  return nullptr;
}

// Copies the record bit for bit, so the snapshot doesn't depend on the lifetime of `info`.
MemoryMapRegionSnapshotMinidump::MemoryMapRegionSnapshotMinidump(const MinidumpMemoryInfo& info) {
  static_assert(sizeof(info_) == sizeof(info));
  memcpy(&info_, &info, sizeof(info_));
}

// Fills the structure that matches the architecture and points `context` at it, so that structure
// must outlive `context`. The checks come before the first write, so a false result leaves all
// three outputs as they were. Bytes beyond the fixed record are ignored, which lets contexts with
// extended state through.
bool ConvertMinidumpContext(CPUArchitecture architecture, const std::vector<uint8_t>& bytes,
                            CPUContextX86* x86, CPUContextX86_64* x86_64, CPUContext* context) {
  // Tested ahead of the architecture, so a missing context is logged as such and not as a size
  // mismatch.
  if (bytes.empty()) {
    LOG(ERROR) << "empty context";
    return false;
  }
  if (architecture == kCPUArchitectureX86) {
    MinidumpContextX86 record;
    if (bytes.size() < sizeof(record)) {
      LOG(ERROR) << "x86 context size mismatch";
      return false;
    }
    // The size check above makes this copy stay inside the vector. Copying also avoids reading the
    // record through a byte pointer of unknown alignment.
    memcpy(&record, bytes.data(), sizeof(record));
    // Tests the architecture bit alone, so a context with just some register groups passes. Flags
    // of 0x0001003F pass, while the x86-64 value 0x0010001F gives 0 here and is refused.
    if (!(record.context_flags & kMinidumpContextX86)) {
      LOG(ERROR) << "x86 context flags mismatch";
      return false;
    }
    *x86 = {};
    x86->eax = record.eax;
    x86->ebx = record.ebx;
    x86->ecx = record.ecx;
    x86->edx = record.edx;
    x86->edi = record.edi;
    x86->esi = record.esi;
    x86->ebp = record.ebp;
    x86->esp = record.esp;
    x86->eip = record.eip;
    x86->eflags = record.eflags;
    // The record stores segment selectors in 32-bit slots, but a selector has 16 bits, so the
    // upper half is dropped.
    x86->cs = static_cast<uint16_t>(record.cs);
    x86->ds = static_cast<uint16_t>(record.ds);
    x86->es = static_cast<uint16_t>(record.es);
    x86->fs = static_cast<uint16_t>(record.fs);
    x86->gs = static_cast<uint16_t>(record.gs);
    x86->ss = static_cast<uint16_t>(record.ss);
    // The extended registers hold an FXSAVE image, so it is copied whole instead of field by
    // field.
    memcpy(&x86->fxsave, record.extended_registers, sizeof(x86->fxsave));
    x86->dr0 = record.dr0;
    x86->dr1 = record.dr1;
    x86->dr2 = record.dr2;
    x86->dr3 = record.dr3;
    // The record has no DR4 or DR5. On x86 these are aliases of DR6 and DR7 unless debugging
    // extensions are on, so they get the same values.
    x86->dr4 = record.dr6;
    x86->dr5 = record.dr7;
    x86->dr6 = record.dr6;
    x86->dr7 = record.dr7;
    context->architecture = kCPUArchitectureX86;
    context->x86 = x86;
    return true;
  }
  if (architecture == kCPUArchitectureX86_64) {
    MinidumpContextAMD64 record;
    // The fixed record takes 1232 bytes; a longer context is accepted and a shorter one refused.
    if (bytes.size() < sizeof(record)) {
      LOG(ERROR) << "x86_64 context size mismatch";
      return false;
    }
    memcpy(&record, bytes.data(), sizeof(record));
    if (!(record.context_flags & kMinidumpContextAMD64)) {
      LOG(ERROR) << "x86_64 context flags mismatch";
      return false;
    }
    *x86_64 = {};
    x86_64->rax = record.rax;
    x86_64->rbx = record.rbx;
    x86_64->rcx = record.rcx;
    x86_64->rdx = record.rdx;
    x86_64->rdi = record.rdi;
    x86_64->rsi = record.rsi;
    x86_64->rbp = record.rbp;
    x86_64->rsp = record.rsp;
    x86_64->r8 = record.r8;
    x86_64->r9 = record.r9;
    x86_64->r10 = record.r10;
    x86_64->r11 = record.r11;
    x86_64->r12 = record.r12;
    x86_64->r13 = record.r13;
    x86_64->r14 = record.r14;
    x86_64->r15 = record.r15;
    x86_64->rip = record.rip;
    // The record keeps 32 bits of flags; the upper half of RFLAGS is reserved and becomes zero.
    x86_64->rflags = record.eflags;
    x86_64->cs = record.cs;
    x86_64->fs = record.fs;
    x86_64->gs = record.gs;
    memcpy(&x86_64->fxsave, record.flt_save, sizeof(x86_64->fxsave));
    x86_64->dr0 = record.dr0;
    x86_64->dr1 = record.dr1;
    x86_64->dr2 = record.dr2;
    x86_64->dr3 = record.dr3;
    x86_64->dr4 = record.dr6;
    x86_64->dr5 = record.dr7;
    x86_64->dr6 = record.dr6;
    x86_64->dr7 = record.dr7;
    context->architecture = kCPUArchitectureX86_64;
    context->x86_64 = x86_64;
    return true;
  }
  // Architectures that GetCPUArchitecture can name, such as ARM64, also end here, so a thread or
  // exception with such a context fails to initialize.
  LOG(ERROR) << "unsupported context architecture " << architecture;
  return false;
}

// The raw bytes live just for this call. What stays is the converted structure in x86_ or x86_64_,
// with context_ pointing at it.
bool MinidumpContext::Read(MinidumpFileReader* reader, CPUArchitecture architecture,
                           const MinidumpLocationDescriptor& location) {
  std::vector<uint8_t> bytes;
  if (!reader->ReadVector(location.Rva, location.DataSize, &bytes)) return false;
  return ConvertMinidumpContext(architecture, bytes, &x86_, &x86_64_, &context_);
}

bool SystemSnapshotMinidump::Initialize(MinidumpFileReader* reader,
                                        const MinidumpLocationDescriptor& location,
                                        const std::string& full_version) {
  // A larger record is accepted and its first 56 bytes are used; a smaller one would leave fields
  // unread.
  if (location.DataSize < sizeof(system_info_)) {
    LOG(ERROR) << "system info size mismatch";
    return false;
  }
  if (!reader->ReadAt(location.Rva, sizeof(system_info_), &system_info_)) return false;
  // An unreadable string fails the whole system snapshot here, whereas a module merely loses its
  // name.
  if (!ReadMinidumpUTF16String(reader, system_info_.CSDVersionRva, &csd_version_)) return false;
  full_version_ = full_version;
  return true;
}

// Several record codes fold into one result, so the exact code can't be recovered from it;
// ProcessorArchitecture() returns that code.
CPUArchitecture SystemSnapshotMinidump::GetCPUArchitecture() const {
  switch (system_info_.ProcessorArchitecture) {
    case kMinidumpCPUArchitectureX86:
    case kMinidumpCPUArchitectureX86Win64:
      return kCPUArchitectureX86;
    case kMinidumpCPUArchitectureAMD64:
      return kCPUArchitectureX86_64;
    case kMinidumpCPUArchitectureARM:
    case kMinidumpCPUArchitectureARM32Win64:
      return kCPUArchitectureARM;
    case kMinidumpCPUArchitectureARM64:
    case kMinidumpCPUArchitectureARM64Breakpad:
      return kCPUArchitectureARM64;
    // This value has no enumerator in MinidumpProcessorArchitecture, hence the bare number.
    case 1:
      return kCPUArchitectureMIPSEL;
    case kMinidumpCPUArchitectureRISCV64Breakpad:
      return kCPUArchitectureRISCV64;
    default:
      return kCPUArchitectureUnknown;
  }
}

uint32_t SystemSnapshotMinidump::CPURevision() const { return system_info_.ProcessorRevision; }

uint8_t SystemSnapshotMinidump::CPUCount() const { return system_info_.NumberOfProcessors; }

// The vendor sits in the x86 arm of the Cpu union. For other architectures, x86-64 included, those
// bytes belong to the other arm, so the result is empty.
std::string SystemSnapshotMinidump::CPUVendor() const {
  if (GetCPUArchitecture() != kCPUArchitectureX86) return {};
  const char* vendor = reinterpret_cast<const char*>(system_info_.Cpu.X86CpuInfo.VendorId);
  // The 12 vendor characters, as in "GenuineIntel", have no terminator, so the length must be
  // given.
  return std::string(vendor, sizeof(system_info_.Cpu.X86CpuInfo.VendorId));
}

void SystemSnapshotMinidump::CPUFrequency(uint64_t*, uint64_t*) const { NOTREACHED(); }
uint32_t SystemSnapshotMinidump::CPUX86Signature() const {
  NOTREACHED();
  return 0;
}
uint64_t SystemSnapshotMinidump::CPUX86Features() const {
  NOTREACHED();
  return 0;
}
uint64_t SystemSnapshotMinidump::CPUX86ExtendedFeatures() const {
  NOTREACHED();
  return 0;
}
uint32_t SystemSnapshotMinidump::CPUX86Leaf7Features() const {
  NOTREACHED();
  return 0;
}
bool SystemSnapshotMinidump::CPUX86SupportsDAZ() const {
  NOTREACHED();
  return false;
}

OperatingSystem SystemSnapshotMinidump::GetOperatingSystem() const {
  // The three Win32 platform codes give one result; a code without a case becomes unknown instead
  // of an error.
  switch (system_info_.PlatformId) {
    case kMinidumpOSWin32s:
    case kMinidumpOSWin32Windows:
    case kMinidumpOSWin32NT:
      return kOperatingSystemWindows;
    case kMinidumpOSMacOSX:
      return kOperatingSystemMacOSX;
    case kMinidumpOSLinux:
      return kOperatingSystemLinux;
    case kMinidumpOSAndroid:
      return kOperatingSystemAndroid;
    case kMinidumpOSFuchsia:
      return kOperatingSystemFuchsia;
    default:
      return kOperatingSystemUnknown;
  }
}

bool SystemSnapshotMinidump::OSServer() const { return system_info_.ProductType == 3; }

// The build number goes out as `bugfix`, and `build` receives the string read through
// CSDVersionRva.
void SystemSnapshotMinidump::OSVersion(int* major, int* minor, int* bugfix,
                                       std::string* build) const {
  *major = static_cast<int>(system_info_.MajorVersion);
  *minor = static_cast<int>(system_info_.MinorVersion);
  *bugfix = static_cast<int>(system_info_.BuildNumber);
  *build = csd_version_;
}

std::string SystemSnapshotMinidump::MachineDescription() const {
  NOTREACHED();
  return {};
}
bool SystemSnapshotMinidump::NXEnabled() const {
  NOTREACHED();
  return false;
}
void SystemSnapshotMinidump::TimeZone(DaylightSavingTimeStatus*, int*, int*, std::string*,
                                      std::string*) const {
  NOTREACHED();
}
uint64_t SystemSnapshotMinidump::AddressMask() const {
  NOTREACHED();
  return 0;
}

// The context is read before the stack, and a failure of either rejects the thread. Both go
// through ReadVector and so draw on the reader's budget.
bool ThreadSnapshotMinidump::Initialize(MinidumpFileReader* reader, const MinidumpThread& thread,
                                        CPUArchitecture architecture,
                                        const std::map<uint32_t, std::string>& names) {
  thread_ = thread;
  if (!context_.Read(reader, architecture, thread.ThreadContext)) return false;
  if (!stack_.Initialize(reader, thread.Stack)) return false;
  // A thread without an entry in `names` is valid and keeps an empty name.
  auto it = names.find(thread.ThreadId);
  if (it != names.end()) name_ = it->second;
  return true;
}

// Damaged crash info or a damaged CodeView record rejects the module, but an unreadable name does
// not.
bool ModuleSnapshotMinidump::Initialize(MinidumpFileReader* reader, const MinidumpModule& module,
                                        const MinidumpLocationDescriptor* kestrel_info) {
  module_ = module;
  if (!ReadKestrelInfo(reader, kestrel_info)) return false;
  // Clearing drops whatever a failed read may have left, so Name() returns either the full name or
  // an empty string.
  if (!ReadMinidumpUTF16String(reader, module.ModuleNameRva, &name_)) name_.clear();
  return ReadCodeViewRecord(reader);
}

bool ModuleSnapshotMinidump::ReadKestrelInfo(MinidumpFileReader* reader,
                                             const MinidumpLocationDescriptor* location) {
  // A null location or a zero offset means the module has no such record. That is success, with
  // the annotation containers left empty.
  if (!location || location->Rva == 0) return true;
  MinidumpModuleKestrelInfo info;
  if (location->DataSize < sizeof(info)) {
    LOG(ERROR) << "minidump_module_kestrel_info size mismatch";
    return false;
  }
  if (!reader->ReadAt(location->Rva, sizeof(info), &info)) return false;
  // Versions must match exactly, so a newer record is refused even if it begins with the same
  // fields.
  if (info.version != kMinidumpModuleKestrelInfoVersion) {
    LOG(ERROR) << "minidump_module_kestrel_info version mismatch";
    return false;
  }
  // The lists are read in this order and the first failure skips the rest, so earlier containers
  // may already be filled when this returns false.
  return ReadMinidumpStringList(reader, info.list_annotations, &list_annotations_) &&
         ReadMinidumpSimpleStringDictionary(reader, info.simple_annotations,
                                            &simple_annotations_) &&
         ReadMinidumpAnnotationList(reader, info.annotation_objects, &annotation_objects_);
}

// The first four bytes choose the layout. A build ID record fills build_id_, a PDB70 record fills
// the UUID, age and debug file name, and a zero offset leaves all of them at their defaults.
bool ModuleSnapshotMinidump::ReadCodeViewRecord(MinidumpFileReader* reader) {
  const MinidumpLocationDescriptor& cv = module_.CvRecord;
  if (cv.Rva == 0) return true;
  // At least four bytes must exist before the signature is copied out below.
  if (cv.DataSize <= 3) {
    LOG(ERROR) << "CodeView record in module too small to contain signature";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!reader->ReadVector(cv.Rva, cv.DataSize, &bytes)) return false;
  uint32_t signature;
  memcpy(&signature, bytes.data(), sizeof(signature));
  if (signature == kCodeViewRecordBuildIDSignature) {
    // Everything after the signature is the ID, whatever its length: a 24-byte record gives a
    // 20-byte build ID.
    build_id_.assign(bytes.begin() + 4, bytes.end());
    return true;
  }
  if (signature == kCodeViewRecordPDB70Signature) {
    // The 24 fixed bytes must be followed by at least the name's terminator, so 24 bytes fail and
    // 25 give an empty name.
    if (bytes.size() <= sizeof(CodeViewRecordPDB70)) {
      LOG(ERROR) << "CodeView record in module marked as PDB70 but too small";
      return false;
    }
    // Without this check, dropping the last byte below could cut a real character off the name.
    if (bytes.back() != 0) {
      LOG(ERROR) << "CodeView record marked as PDB70 missing NUL-terminator in pdb_name";
      return false;
    }
    // Offsets 4 and 20 are the uuid and age fields of CodeViewRecordPDB70.
    uuid_.InitializeFromBytes(&bytes[4]);
    memcpy(&age_, &bytes[20], sizeof(age_));
    // The name runs from byte 24 up to the final NUL. For "a.pdb" the record has 30 bytes, and
    // bytes 24 to 28 are kept.
    debug_file_name_.assign(bytes.begin() + sizeof(CodeViewRecordPDB70), bytes.end() - 1);
    return true;
  }
  LOG(ERROR) << "Bad CodeView signature in module";
  return false;
}

// Each 32-bit word packs two parts, the high half first. A dwFileVersionMS of 0x000A0002 gives 10
// and 2, as the cast drops the upper 16 bits.
void ModuleSnapshotMinidump::FileVersion(uint16_t* version_0, uint16_t* version_1,
                                         uint16_t* version_2, uint16_t* version_3) const {
  *version_0 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionMS >> 16);
  *version_1 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionMS);
  *version_2 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionLS >> 16);
  *version_3 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionLS);
}

// The source version is taken from the record's product version, split in the same way as the file
// version.
void ModuleSnapshotMinidump::SourceVersion(uint16_t* version_0, uint16_t* version_1,
                                           uint16_t* version_2, uint16_t* version_3) const {
  *version_0 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionMS >> 16);
  *version_1 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionMS);
  *version_2 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionLS >> 16);
  *version_3 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionLS);
}

ModuleType ModuleSnapshotMinidump::GetModuleType() const {
  switch (module_.VersionInfo.dwFileType) {
    case kVFTApp:
      return kModuleTypeExecutable;
    case kVFTDll:
      return kModuleTypeSharedLibrary;
    default:
      return kModuleTypeUnknown;
  }
}

// Without a PDB70 record the age is 0 and the UUID is as default-constructed.
void ModuleSnapshotMinidump::UUIDAndAge(UUID* uuid, uint32_t* age) const {
  *uuid = uuid_;
  *age = age_;
}

std::set<AddressRange> ModuleSnapshotMinidump::ExtraMemoryRanges() const {
  NOTREACHED();
  return {};
}

std::vector<const UserMinidumpStream*> ModuleSnapshotMinidump::CustomMinidumpStreams() const {
  NOTREACHED();
  return {};
}

bool ExceptionSnapshotMinidump::Initialize(MinidumpFileReader* reader,
                                           const MinidumpLocationDescriptor& location,
                                           CPUArchitecture architecture) {
  if (location.DataSize < sizeof(exception_)) {
    LOG(ERROR) << "exception stream size mismatch";
    return false;
  }
  if (!reader->ReadAt(location.Rva, sizeof(exception_), &exception_)) return false;
  // The count comes from the file and the array has 15 entries. A claimed 20 is cut to 15, so the
  // copy below can't run past the array.
  size_t count = std::min<size_t>(exception_.ExceptionRecord.NumberParameters,
                                  kMinidumpExceptionMaximumParameters);
  codes_.assign(exception_.ExceptionRecord.ExceptionInformation,
                exception_.ExceptionRecord.ExceptionInformation + count);
  // The exception stream has its own context location, so these registers don't depend on the
  // thread list.
  return context_.Read(reader, architecture, exception_.ThreadContext);
}

}  // namespace kestrel
