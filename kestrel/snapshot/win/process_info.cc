/*
 * Reads what a target process is from outside, through its handle. Initialize settles the bitness
 * first, because that picks the PEB and the structure layouts, then asks the kernel for the ids
 * and the PEB address, follows pointers in the target's memory to the command line and the
 * loader's module list, and last records the memory map that the readable-range methods answer
 * from. Handles are left until first asked for, then kept. An unreadable PEB, parameter block,
 * command line or loader header fails the whole call, while a broken module list merely shortens
 * the result.
 */
#include "kestrel/snapshot/win/process_info.h"

#include <ntstatus.h>

#include <set>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/platform_gaps/process_handle_list.h"
#include "base/win/scoped_handle.h"
#include "kestrel/snapshot/win/process_memory_win.h"
#include "kestrel/snapshot/win/process_structs.h"
#include "kestrel/snapshot/win/system_functions.h"

namespace kestrel {

namespace {

// Each number belongs to one query function: 0 asks NtQueryInformationProcess for the basic
// process record but NtQueryObject for the basic object record, so the constants are not
// interchangeable.
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessWow64Information = 26;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr ULONG kObjectBasicInformation = 0;
constexpr ULONG kObjectTypeInformation = 2;

// One read of a structure's declared size.
bool ReadStruct(const ProcessMemory& memory, WinVMAddress address, StructBytes* bytes,
                const char* description) {
  if (!memory.Read(address, bytes->size(), bytes->data())) {
    LOG(ERROR) << "ReadProcessMemory " << description;
    return false;
  }
  return true;
}

// A missing function and a failed call both give false, so Initialize then treats the target as a
// native process.
bool QueryIsWow64(HANDLE process) {
  IsWow64ProcessFunction is_wow64_process = GetIsWow64Process();
  if (!is_wow64_process) return false;
  BOOL wow64 = FALSE;
  if (!is_wow64_process(process, &wow64)) {
    PLOG(ERROR) << "IsWow64Process";
    return false;
  }
  return wow64 != FALSE;
}

bool QueryInformationProcess(HANDLE process, ULONG information_class, void* buffer, ULONG size) {
  NtQueryInformationProcessFunction query = GetNtQueryInformationProcess();
  if (!query) return false;
  ULONG returned = 0;
  const NTSTATUS status = query(process, information_class, buffer, size, &returned);
  if (!NT_SUCCESS(status)) {
    LOG(ERROR) << "NtQueryInformationProcess" << NtStatusSuffix(status);
    return false;
  }
  // After a shorter answer, part of the caller's buffer would still hold its initial zeros, so a
  // size other than the one passed in counts as failure. Callers must pass a buffer of exactly the
  // record's size.
  if (returned != size) {
    LOG(ERROR) << "NtQueryInformationProcess incorrect size";
    return false;
  }
  return true;
}

template <typename Traits>
const char* BitnessName() {
  return Traits::kIs64Bit ? "64" : "32";
}

// Result of NtQueryObject with one retry at the size the system asks for.
bool QueryObject(HANDLE handle, ULONG information_class, std::vector<uint8_t>* buffer) {
  NtQueryObjectFunction query = GetNtQueryObject();
  if (!query) return false;
  ULONG returned = 0;
  NTSTATUS status = query(handle, information_class, buffer->data(),
                          static_cast<ULONG>(buffer->size()), &returned);
  // The resize may move the vector's storage, so pointers into it must be taken after this
  // function returns, as DescribeObject does.
  if (status == STATUS_INFO_LENGTH_MISMATCH && returned > buffer->size()) {
    buffer->resize(returned);
    status = query(handle, information_class, buffer->data(), static_cast<ULONG>(buffer->size()),
                   &returned);
  }
  if (!NT_SUCCESS(status)) {
    LOG(ERROR) << "NtQueryObject" << NtStatusSuffix(status);
    return false;
  }
  return true;
}

// The zeros stay when the basic query fails; BuildHandleVectorByProbing then reports no attributes
// and no access.
struct ObjectBasics {
  uint32_t attributes = 0;
  uint32_t granted_access = 0;
};

// What the object says about itself through DUPLICATE, our duplicate of one
// of the target's handles: counts and type name into HANDLE, and when BASICS
// is given, the duplicate's attributes and access.
void DescribeObject(HANDLE duplicate, ProcessInfo::Handle* handle, ObjectBasics* basics) {
  // The fields used sit at the front of the 56-byte record: attributes at 0, granted access at 4,
  // handle count at 8, pointer count at 12.
  std::vector<uint8_t> basic(56);
  if (QueryObject(duplicate, kObjectBasicInformation, &basic)) {
    uint32_t handle_count, pointer_count;
    memcpy(&handle_count, basic.data() + 8, 4);
    memcpy(&pointer_count, basic.data() + 12, 4);
    // Our duplicate and the query itself are not the target's.
    handle->handle_count = handle_count - 1;
    // If the system reports 3 handles and 7 pointers, 2 and 5 are stored: the duplicate adds one
    // to both counts, the running query one more pointer.
    handle->pointer_count = pointer_count - 2;
    if (basics) {
      memcpy(&basics->attributes, basic.data(), 4);
      memcpy(&basics->granted_access, basic.data() + 4, 4);
    }
  }
  // The record opens with a UNICODE_STRING: its length at 0, its character pointer at 8. When the
  // characters do not fit in 104 bytes, QueryObject enlarges the vector, which is why the bounds
  // check below uses type.size() and not 104.
  std::vector<uint8_t> type(104);
  if (QueryObject(duplicate, kObjectTypeInformation, &type)) {
    uint16_t length;
    uint64_t name;
    memcpy(&length, type.data(), 2);
    memcpy(&name, type.data() + 8, 8);
    const auto* base = reinterpret_cast<const uint8_t*>(type.data());
    const auto at = static_cast<uintptr_t>(name);
    // The name buffer lies inside our own result buffer.
    if (at >= reinterpret_cast<uintptr_t>(base) &&
        at + length <= reinterpret_cast<uintptr_t>(base) + type.size()) {
      // The length counts bytes, so 10 gives the 5 characters of "Event".
      handle->type_name.assign(reinterpret_cast<const wchar_t*>(at), length / 2);
    }
  }
}

}  // namespace

bool ReadUnicodeString(const ProcessMemory& memory, WinVMAddress buffer, uint16_t length,
                       std::wstring* string) {
  string->clear();
  if (length == 0) return true;
  // The length is in bytes and the string in UTF-16 units: 6 bytes make 3 characters. With an odd
  // length such as 7 the last byte is read but not kept.
  string->resize(length / 2);
  std::vector<uint8_t> bytes(length);
  if (!memory.Read(buffer, length, bytes.data())) {
    LOG(ERROR) << "ReadProcessMemory UNICODE_STRING";
    // Drops the zero characters made by the resize, so a failed read leaves an empty string.
    string->clear();
    return false;
  }
  memcpy(string->data(), bytes.data(), string->size() * sizeof(wchar_t));
  return true;
}

template <typename Traits>
bool ReadProcessData(const ProcessMemory& memory, WinVMAddress peb_address,
                     std::wstring* command_line, std::vector<ProcessInfo::Module>* modules) {
  const std::string bits = BitnessName<Traits>();
  // A 32-bit PEB lies below 4 GiB, so a higher address cannot go with the Traits32 layout and is
  // refused before anything is read.
  if (!Traits::kIs64Bit && peb_address > 0xffffffffull) {
    LOG(ERROR) << base::StringPrintf("peb address 0x%llx out of range",
                                     static_cast<unsigned long long>(peb_address));
    return false;
  }
  StructBytes peb(Traits::kPebSize);
  if (!ReadStruct(memory, peb_address, &peb, ("PEB" + bits).c_str())) return false;

  StructBytes parameters(Traits::kProcessParametersSize);
  if (!ReadStruct(memory, peb.Pointer<Traits>(Traits::kPebProcessParameters), &parameters,
                  ("RTL_USER_PROCESS_PARAMETERS" + bits).c_str())) {
    return false;
  }
  const UnicodeStringField command =
      GetUnicodeString<Traits>(parameters, Traits::kProcessParametersCommandLine);
  if (!ReadUnicodeString(memory, command.buffer, command.length, command_line)) return false;

  StructBytes ldr(Traits::kLdrDataSize);
  if (!ReadStruct(memory, peb.Pointer<Traits>(Traits::kPebLdr), &ldr,
                  ("PEB_LDR_DATA" + bits).c_str())) {
    return false;
  }

  // The list is circular and passes through its head inside PEB_LDR_DATA, so the end is marked by
  // the head's address in the target, not by the local copy. In an empty list the head points to
  // itself: the loop is never entered and the call succeeds with no modules.
  const WinVMAddress head = peb.Pointer<Traits>(Traits::kPebLdr) + Traits::kLdrListHeads[0];
  // The head's back link, one pointer after its forward link, names the last entry.
  const WinVMAddress last = ldr.Pointer<Traits>(Traits::kLdrListHeads[0] + Traits::kPointerSize);
  WinVMAddress current = ldr.Pointer<Traits>(Traits::kLdrListHeads[0]);
  std::set<WinVMAddress> visited;
  // A hostile client can point the list anywhere; each of these ends the walk.
  while (current != head) {
    if (!visited.insert(current).second) {
      LOG(ERROR) << base::StringPrintf("loader list revisits entry 0x%llx, stopping",
                                       static_cast<unsigned long long>(current));
      break;
    }
    // The count includes whatever the vector held on entry, so callers should pass an empty one.
    if (modules->size() >= ProcessInfo::kMaxModules) {
      LOG(ERROR) << "loader list longer than " << ProcessInfo::kMaxModules << " entries, stopping";
      break;
    }
    StructBytes entry(Traits::kLdrEntrySize);
    if (!ReadStruct(memory, current, &entry, ("LDR_DATA_TABLE_ENTRY" + bits).c_str())) break;
    ProcessInfo::Module module;
    const UnicodeStringField name = GetUnicodeString<Traits>(entry, Traits::kLdrEntryFullDllName);
    // An unreadable name does not cost the module: its base, size and timestamp come from the
    // entry already read.
    if (!ReadUnicodeString(memory, name.buffer, name.length, &module.name)) module.name = L"???";
    module.dll_base = entry.Pointer<Traits>(Traits::kLdrEntryDllBase);
    module.size = entry.Get<uint32_t>(Traits::kLdrEntrySizeOfImage);
    module.timestamp = entry.Get<uint32_t>(Traits::kLdrEntryTimeDateStamp);
    modules->push_back(std::move(module));
    // Checked after the entry is stored, so the last module is kept and its forward link is not
    // followed.
    if (current == last) break;
    current = entry.Pointer<Traits>(Traits::kLdrEntryLinks[0]);
  }
  return true;
}

// The template's body is in this source file, so both layouts are instantiated here for callers in
// others, such as the tests.
template bool ReadProcessData<Traits32>(const ProcessMemory&, WinVMAddress, std::wstring*,
                                        std::vector<ProcessInfo::Module>*);
template bool ReadProcessData<Traits64>(const ProcessMemory&, WinVMAddress, std::wstring*,
                                        std::vector<ProcessInfo::Module>*);

bool ProcessInfo::Initialize(HANDLE process) {
  process_ = process;
  is_wow64_ = QueryIsWow64(process);
  // A WOW64 process is 32-bit by definition; one that is not has the system's own bitness, so the
  // processor architecture decides.
  if (is_wow64_) {
    is_64_bit_ = false;
  } else {
    SYSTEM_INFO system_info;
    ::GetSystemInfo(&system_info);
    is_64_bit_ = system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  }

  {
    // Seen as six 8-byte slots, the record has the PEB address in slot 1, the process id in slot 4
    // and the parent's id in slot 5.
    uint64_t basic[6] = {};  // PROCESS_BASIC_INFORMATION, 48 bytes
    static_assert(sizeof(basic) == 48);
    if (!QueryInformationProcess(process, kProcessBasicInformation, basic, sizeof(basic))) {
      LOG(ERROR) << "GetProcessBasicInformation failed";
      return false;
    }
    peb_address_ = basic[1];
    process_id_ = static_cast<uint32_t>(basic[4]);
    inherited_from_process_id_ = static_cast<uint32_t>(basic[5]);
    peb_size_ = Traits64::kPebSize;
    if (is_wow64_) {
      // A WOW64 process has two PEBs and the basic record names the 64-bit one. The 32-bit PEB
      // replaces it here, because ReadProcessData<Traits32> must start from that layout.
      uint64_t peb32 = 0;
      if (!QueryInformationProcess(process, kProcessWow64Information, &peb32, sizeof(peb32))) {
        LOG(ERROR) << "GetProcessBasicInformation failed";
        return false;
      }
      peb_address_ = peb32;
      peb_size_ = Traits32::kPebSize;
    }
  }

  ProcessMemoryWin memory;
  // No ProcessInfo is passed because memory_info_ is still empty at this point;
  // ReadAvailableMemory is the one method that would need it.
  memory.Initialize(process, nullptr);
  const bool read =
      is_64_bit_ ? ReadProcessData<Traits64>(memory, peb_address_, &command_line_, &modules_)
                 : ReadProcessData<Traits32>(memory, peb_address_, &command_line_, &modules_);
  if (!read) {
    LOG(ERROR) << "ReadProcessData failed";
    return false;
  }

  // Copies the native record field by field into the fixed 64-bit form that ReadMemoryInfo works
  // with, and hands back the error code so that ReadMemoryInfo can tell the end of the address
  // space from a real failure.
  auto query = [process](WinVMAddress address, MEMORY_BASIC_INFORMATION64* info, DWORD* error) {
    MEMORY_BASIC_INFORMATION mbi = {};
    if (!::VirtualQueryEx(process, reinterpret_cast<const void*>(address), &mbi, sizeof(mbi))) {
      *error = ::GetLastError();
      return false;
    }
    *info = {};
    info->BaseAddress = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
    info->AllocationBase = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
    info->AllocationProtect = mbi.AllocationProtect;
    info->RegionSize = mbi.RegionSize;
    info->State = mbi.State;
    info->Protect = mbi.Protect;
    info->Type = mbi.Type;
    return true;
  };
  if (!ReadMemoryInfo(query, is_64_bit_, &memory_info_)) {
    LOG(ERROR) << "ReadMemoryInfo failed";
    return false;
  }
  return true;
}

// Leaves process_ null and the PEB fields and modules empty, so what works afterwards is the
// bitness and the readable-range methods.
void ProcessInfo::InitializeForTesting(bool is_64_bit,
                                       std::vector<MEMORY_BASIC_INFORMATION64> memory_info) {
  is_64_bit_ = is_64_bit;
  memory_info_ = std::move(memory_info);
}

bool ProcessInfo::Modules(std::vector<Module>* modules) const {
  *modules = modules_;
  return true;
}

// Answers from the map recorded by Initialize; memory the target maps or frees later does not
// show.
std::vector<AddressRange> ProcessInfo::GetReadableRanges(const CheckedAddressRange& range) const {
  return GetReadableRangesOfMemoryMap(range, memory_info_);
}

bool ProcessInfo::LoggingRangeIsFullyReadable(const CheckedAddressRange& range) const {
  const std::vector<AddressRange> ranges = GetReadableRanges(range);
  // Touching readable regions come back merged, so a fully readable range yields exactly one entry
  // equal to it. A request for 0x1000 bytes at 0x10800 across two readable regions that meet at
  // 0x11000 passes; a hole in the middle gives two entries and fails.
  if (ranges.size() == 1 && ranges[0].base == range.Base() && ranges[0].size == range.Size()) {
    return true;
  }
  LOG(ERROR) << base::StringPrintf(
      ranges.empty() ? "range at 0x%llx, size 0x%llx fully unreadable"
                     : "range at 0x%llx, size 0x%llx partially unreadable",
      static_cast<unsigned long long>(range.Base()), static_cast<unsigned long long>(range.Size()));
  return false;
}

const std::vector<ProcessInfo::Handle>& ProcessInfo::Handles() const {
  // The flag is separate from the list because an empty list is a valid result. A failed read is
  // remembered as well and not tried again.
  if (!handles_read_) {
    handles_ = BuildHandleVector();
    handles_read_ = true;
  }
  return handles_;
}

std::vector<ProcessInfo::Handle> ProcessInfo::BuildHandleVector() const {
  if (base::win::platform_gaps::SystemHandleListsUnsafe()) return BuildHandleVectorByProbing();
  std::vector<Handle> result;
  NtQuerySystemInformationFunction query = GetNtQuerySystemInformation();
  if (!query) return result;
  std::vector<uint8_t> buffer;
  NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
  // The buffer doubles from 2 MiB to 32 MiB, five tries in all. If the last is still too small,
  // the status remains a length mismatch and is logged below.
  for (size_t size = 2u << 20; size <= 32u << 20; size *= 2) {
    try {
      buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
      LOG(ERROR) << "UncheckedAllocate";
      return result;
    }
    ULONG returned = 0;
    status = query(kSystemExtendedHandleInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size()), &returned);
    if (status != STATUS_INFO_LENGTH_MISMATCH) break;
  }
  if (!NT_SUCCESS(status)) {
    LOG(ERROR) << "NtQuerySystemInformation SystemExtendedHandleInformation"
               << NtStatusSuffix(status);
    return result;
  }
  constexpr size_t kHeader = 16;
  constexpr size_t kEntry = 40;
  uint64_t count = 0;
  memcpy(&count, buffer.data(), sizeof(count));
  // The count is capped by what the buffer can hold, so the loop cannot run past its end: 2 MiB
  // has room for (2097152 - 16) / 40 = 52428 entries.
  count = std::min<uint64_t>(count, (buffer.size() - kHeader) / kEntry);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = buffer.data() + kHeader + i * kEntry;
    uint64_t pid, value;
    uint32_t access, attributes;
    memcpy(&pid, entry + 8, 8);
    // The list covers the whole system, so entries of other processes are dropped before the
    // costly duplication.
    if (pid != process_id_) continue;
    memcpy(&value, entry + 16, 8);
    memcpy(&access, entry + 24, 4);
    memcpy(&attributes, entry + 32, 4);
    Handle handle;
    handle.handle = static_cast<uint32_t>(value);
    handle.attributes = attributes;
    handle.granted_access = access;

    HANDLE duplicate = nullptr;
    // A handle that cannot be duplicated is still listed with its value, attributes and access,
    // but without type name or counts.
    if (::DuplicateHandle(process_, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                          ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      base::win::ScopedHandle owned(duplicate);
      // No basics are requested: the system list already gave the attributes and access of the
      // target's own handle, which the duplicate's must not replace.
      DescribeObject(owned.Get(), &handle, nullptr);
    }
    result.push_back(std::move(handle));
  }
  return result;
}

std::vector<ProcessInfo::Handle> ProcessInfo::BuildHandleVectorByProbing() const {
  std::vector<Handle> result;
  base::win::platform_gaps::ForEachHandleOfProcess(process_, [&](uint32_t value, HANDLE duplicate) {
    Handle handle;
    handle.handle = value;
    // The duplicate holds the target's access; the attributes are the
    // duplicate's, as the target's cannot be learnt here.
    ObjectBasics basics;
    DescribeObject(duplicate, &handle, &basics);
    handle.attributes = basics.attributes;
    handle.granted_access = basics.granted_access;
    result.push_back(std::move(handle));
  });
  return result;
}

}  // namespace kestrel
