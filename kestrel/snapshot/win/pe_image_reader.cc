/*
 * Parses the PE structures of a module in another process through a bounds-checked window.
 * PEImageReader::Initialize() fixes the image's range; each query then reads the headers afresh
 * with ReadHeaders(), picks a section or data directory, and reads its contents through
 * module_subrange_reader_. Parsed headers are not cached, so the queries share only the window and
 * can run in any order once it is set. Failure is reported as false, with a warning when the data
 * is malformed or unreadable in most paths, but silently when a section or directory is just
 * absent.
 */
#include "kestrel/snapshot/win/pe_image_reader.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/snapshot/kestrel_info.h"
#include "kestrel/snapshot/win/pe_image_resource_reader.h"

namespace kestrel {

namespace {

// Compared as a little-endian integer, so the bytes in memory run 0x52, 0x53, 0x44, 0x53.
constexpr uint32_t kCodeViewRSDS = 0x53445352;  // "RSDS"
// 4 + 16 + 4 bytes; the PDB name follows directly.
constexpr size_t kCodeViewRSDSHeaderSize = 24;  // signature, GUID, age
constexpr size_t kVersionInfoSize = 92;  // VS_VERSIONINFO header and key, then the fixed part

// Measured from the start of the optional header, not of the NT headers, because it is compared
// with SizeOfOptionalHeader. It comes to 112 for 64-bit images and 96 for 32-bit ones.
template <typename NtHeaders>
constexpr size_t DataDirectoryOffset() {
  return offsetof(NtHeaders, OptionalHeader.DataDirectory) - offsetof(NtHeaders, OptionalHeader);
}

}  // namespace

std::string RangeToString(const CheckedAddressRange& range) {
  return base::StringPrintf("0x%llx + 0x%llx (%s)", static_cast<unsigned long long>(range.Base()),
                            static_cast<unsigned long long>(range.Size()),
                            range.Is64Bit() ? "64" : "32");
}

bool ProcessSubrangeReader::Initialize(const ProcessMemory* memory, bool is_64_bit,
                                       WinVMAddress base, WinVMSize size, const std::string& name) {
  memory_ = memory;
  name_ = name;
  range_.SetRange(is_64_bit, base, size);
  if (!range_.IsValid()) {
    LOG(WARNING) << "invalid range " << RangeToString(range_) << " for " << name_;
    return false;
  }
  return true;
}

// Takes the memory pointer and bitness from the outer window, and refuses a range that leaves it.
// A nested reader can therefore never reach further than its parent. The pointer is copied, so the
// parent itself need not stay alive.
bool ProcessSubrangeReader::InitializeSubrange(const ProcessSubrangeReader& that, WinVMAddress base,
                                               WinVMSize size, const std::string& sub_name) {
  memory_ = that.memory_;
  name_ = that.name_ + " " + sub_name;
  range_.SetRange(that.Is64Bit(), base, size);
  if (!range_.IsValid()) {
    LOG(WARNING) << "invalid range " << RangeToString(range_) << " for " << name_;
    return false;
  }
  if (!that.range_.ContainsRange(range_)) {
    LOG(WARNING) << "range " << RangeToString(range_) << " outside of  range "
                 << RangeToString(that.range_) << " for " << name_;
    return false;
  }
  return true;
}

// The whole request must fit in the window: one that runs past the end is refused rather than
// shortened, so success means that the full size was asked of the target. The validity test comes
// first, so that containment is judged only on a well-formed range.
bool ProcessSubrangeReader::ReadMemory(WinVMAddress address, WinVMSize size, void* into) const {
  const CheckedAddressRange read_range(range_.Is64Bit(), address, size);
  if (!read_range.IsValid()) {
    LOG(WARNING) << "invalid read range " << RangeToString(read_range);
    return false;
  }
  if (!range_.ContainsRange(read_range)) {
    LOG(WARNING) << "attempt to read outside of " << name_ << " range " << RangeToString(range_)
                 << " at range " << RangeToString(read_range);
    return false;
  }
  // memory_ is null until an Initialize call sets it, and such a reader just fails.
  return memory_ && memory_->Read(address, static_cast<size_t>(size), into);
}

bool PEImageReader::Initialize(const ProcessMemory* memory, bool is_64_bit, WinVMAddress base,
                               WinVMSize size, const std::string& name) {
  return module_subrange_reader_.Initialize(memory, is_64_bit, base, size, name);
}

// Checks both signatures and reduces the 32-bit and 64-bit header layouts to one Headers struct,
// so that later code needs the bitness only for offsets and record sizes. The bitness comes from
// the window, not from the image's own magic field.
bool PEImageReader::ReadHeaders(Headers* headers) const {
  const std::string& name = module_subrange_reader_.name();
  IMAGE_DOS_HEADER dos;
  if (!module_subrange_reader_.ReadMemory(Address(), sizeof(dos), &dos)) {
    LOG(WARNING) << "could not read dos header from " << name;
    return false;
  }
  if (dos.e_magic != IMAGE_DOS_SIGNATURE) {
    LOG(WARNING) << "invalid e_magic in dos header of " << name;
    return false;
  }
  // e_lfanew is signed. The cast turns a negative value such as -16 into the large forward offset
  // 0xfffffff0 instead of a step back before the image, and the window check in ReadMemory() then
  // judges the result.
  const WinVMAddress nt_address = Address() + static_cast<uint32_t>(dos.e_lfanew);
  // Generic so that one body serves both header types; the field names agree while the offsets
  // differ.
  auto fill = [&](const auto& nt) -> bool {
    if (nt.Signature != IMAGE_NT_SIGNATURE) {
      LOG(WARNING) << "invalid signature in nt headers of " << name;
      return false;
    }
    using NtHeaders = std::decay_t<decltype(nt)>;
    headers->number_of_sections = nt.FileHeader.NumberOfSections;
    headers->size_of_optional_header = nt.FileHeader.SizeOfOptionalHeader;
    headers->number_of_rva_and_sizes = nt.OptionalHeader.NumberOfRvaAndSizes;
    headers->check_sum = nt.OptionalHeader.CheckSum;
    // Copies every slot of the struct, even those beyond the optional header the image declares.
    // GetDataDirectoryEntry() decides which of them count.
    memcpy(headers->data_directory, nt.OptionalHeader.DataDirectory,
           sizeof(headers->data_directory));
    // Uses the declared optional header size, not the struct's, since that is where the section
    // table really starts. With 240 declared, the table lies 4 + 20 + 240 = 264 bytes after the NT
    // headers begin.
    headers->section_table =
        nt_address + offsetof(NtHeaders, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    return true;
  };
  if (module_subrange_reader_.Is64Bit()) {
    IMAGE_NT_HEADERS64 nt;
    // 4 bytes of signature, 20 of file header and 240 of optional header; the 32-bit form below
    // has 224 for the last.
    static_assert(sizeof(nt) == 264);
    if (!module_subrange_reader_.ReadMemory(nt_address, sizeof(nt), &nt)) {
      LOG(WARNING) << "could not read nt headers from " << name;
      return false;
    }
    return fill(nt);
  }
  IMAGE_NT_HEADERS32 nt;
  static_assert(sizeof(nt) == 248);
  if (!module_subrange_reader_.ReadMemory(nt_address, sizeof(nt), &nt)) {
    LOG(WARNING) << "could not read nt headers from " << name;
    return false;
  }
  return fill(nt);
}

bool PEImageReader::CheckSum(uint32_t* check_sum) const {
  Headers headers;
  if (!ReadHeaders(&headers)) return false;
  *check_sum = headers.check_sum;
  return true;
}

bool PEImageReader::ExceptionDirectory(uint32_t* rva, uint32_t* size) const {
  Headers headers;
  IMAGE_DATA_DIRECTORY directory;
  // The outputs are written only on success, so a caller's values survive a missing directory.
  if (!ReadHeaders(&headers) ||
      !GetDataDirectoryEntry(headers, IMAGE_DIRECTORY_ENTRY_EXCEPTION, &directory)) {
    return false;
  }
  *rva = directory.VirtualAddress;
  *size = directory.Size;
  return true;
}

bool PEImageReader::GetDataDirectoryEntry(const Headers& headers, size_t index,
                                          IMAGE_DATA_DIRECTORY* entry) const {
  const size_t directory_offset = module_subrange_reader_.Is64Bit()
                                      ? DataDirectoryOffset<IMAGE_NT_HEADERS64>()
                                      : DataDirectoryOffset<IMAGE_NT_HEADERS32>();
  // An entry counts only if the declared header reaches its end and the declared number of entries
  // includes it. For the debug directory, index 6, a 64-bit image needs at least 112 + 7 * 8 = 168
  // bytes and 7 entries. Otherwise the copied slot could hold bytes that belong to the section
  // table.
  if (headers.size_of_optional_header < directory_offset + (index + 1) * sizeof(*entry) ||
      headers.number_of_rva_and_sizes < index + 1) {
    return false;
  }
  *entry = headers.data_directory[index];
  // The entry has been filled in even when this is false, so use it only on true.
  return entry->VirtualAddress != 0 && entry->Size != 0;
}

bool PEImageReader::GetSectionByName(const std::string& name, IMAGE_SECTION_HEADER* section) const {
  // Section names have 8 bytes in the header, so a longer name could never match in full.
  if (name.size() > sizeof(section->Name)) {
    LOG(WARNING) << "supplied section name too long " << name;
    return false;
  }
  Headers headers;
  if (!ReadHeaders(&headers)) return false;
  for (uint16_t index = 0; index < headers.number_of_sections; ++index) {
    // Sections are read one at a time into the caller's struct, which therefore holds the last one
    // examined when no name matches.
    if (!module_subrange_reader_.ReadMemory(headers.section_table + index * sizeof(*section),
                                            sizeof(*section), section)) {
      LOG(WARNING) << "could not read section " << index << " from "
                   << module_subrange_reader_.name();
      return false;
    }
    // A name that fills all 8 bytes has no terminator, so the comparison is limited to the field's
    // size.
    if (strncmp(reinterpret_cast<const char*>(section->Name), name.c_str(),
                sizeof(section->Name)) == 0) {
      return true;
    }
  }
  return false;
}

// Yields only the location, without reading the record or checking its signature; GetKestrelInfo()
// does that.
bool PEImageReader::GetKestrelInfoSection(WinVMAddress* address, WinVMSize* size) const {
  IMAGE_SECTION_HEADER section;
  if (!GetSectionByName(kKestrelInfoSectionName, &section)) return false;
  // Eight bytes is the least that can be accepted, because GetKestrelInfo() keeps at least that
  // much of every record.
  if (section.Misc.VirtualSize < 8) {
    LOG(WARNING) << "small kestrel info section size " << section.Misc.VirtualSize << ", "
                 << module_subrange_reader_.name();
    return false;
  }
  const WinVMSize layout_size = module_subrange_reader_.Is64Bit()
                                    ? KestrelInfoLayout<8>::kRecordSize
                                    : KestrelInfoLayout<4>::kRecordSize;
  *address = Address() + section.VirtualAddress;
  *size = std::min<WinVMSize>(section.Misc.VirtualSize, layout_size);
  return true;
}

// Reads as much of the record as both the section and the known layout allow, then normalizes it
// so that callers can use every field of the layout. A record shorter than the layout is accepted
// with zeros at its end, and a longer one is cut with only an informational message.
bool PEImageReader::GetKestrelInfo(StructBytes* record) const {
  const std::string& name = module_subrange_reader_.name();
  IMAGE_SECTION_HEADER section;
  if (!GetSectionByName(kKestrelInfoSectionName, &section)) return false;
  if (section.Misc.VirtualSize < 8) {
    LOG(WARNING) << "small kestrel info section size " << section.Misc.VirtualSize << ", " << name;
    return false;
  }
  const size_t layout_size = module_subrange_reader_.Is64Bit() ? KestrelInfoLayout<8>::kRecordSize
                                                               : KestrelInfoLayout<4>::kRecordSize;
  *record = StructBytes(layout_size);
  // Bounded by the layout so the read cannot overrun the buffer, and by the section so it does not
  // pick up whatever follows.
  const size_t read_size = std::min<size_t>(section.Misc.VirtualSize, layout_size);
  if (!module_subrange_reader_.ReadMemory(Address() + section.VirtualAddress, read_size,
                                          record->data())) {
    LOG(WARNING) << "could not read kestrel info from " << name;
    return false;
  }
  const uint32_t size = record->Get<uint32_t>(KestrelInfoLayout<8>::kSize);
  // Bytes past the record's own size are not part of it and must not pass for fields. A 64-bit
  // record that gives its size as 48 has bytes 48 to 55 of the 56 cleared. The floor of 8 keeps
  // the length of the clear right for a size below that.
  if (size < layout_size)
    memset(record->data() + std::max<size_t>(size, 8), 0, layout_size - std::max<size_t>(size, 8));
  const uint32_t signature = record->Get<uint32_t>(KestrelInfoLayout<8>::kSignature);
  const uint32_t version = record->Get<uint32_t>(KestrelInfoLayout<8>::kVersion);
  if (signature != kKestrelInfoSignature || version != kKestrelInfoVersion) {
    LOG(WARNING) << base::StringPrintf("unexpected kestrel info signature 0x%x, version %u in %s",
                                       signature, version, name.c_str());
    return false;
  }
  // A size beyond the section would claim bytes that were never read. Once this passes, everything
  // the record claims within the layout came from the target.
  if (section.Misc.VirtualSize < size) {
    LOG(WARNING) << "kestrel info struct size " << size << " large for section size "
                 << section.Misc.VirtualSize << " in " << name;
    return false;
  }
  if (size > layout_size) LOG(INFO) << "large kestrel info size " << size << ", " << name;
  return true;
}

// Walks the debug directory and takes the first usable CodeView record. Entries of another kind,
// too small or with another signature are skipped, while a failed read ends the search.
bool PEImageReader::DebugDirectoryInformation(UUID* uuid, DWORD* age, std::string* pdbname) const {
  const std::string& name = module_subrange_reader_.name();
  Headers headers;
  if (!ReadHeaders(&headers)) return false;
  IMAGE_DATA_DIRECTORY directory;
  if (!GetDataDirectoryEntry(headers, IMAGE_DIRECTORY_ENTRY_DEBUG, &directory)) return false;
  // The directory is an array, so a size that is not a whole number of entries means it cannot be
  // trusted.
  if (directory.Size % sizeof(IMAGE_DEBUG_DIRECTORY) != 0) return false;
  for (WinVMAddress at = Address() + directory.VirtualAddress;
       at < Address() + directory.VirtualAddress + directory.Size;
       at += sizeof(IMAGE_DEBUG_DIRECTORY)) {
    IMAGE_DEBUG_DIRECTORY debug;
    if (!module_subrange_reader_.ReadMemory(at, sizeof(debug), &debug)) {
      LOG(WARNING) << "could not read data directory from " << name;
      return false;
    }
    // A zero RVA means that the data is not mapped into memory, where this code would have to read
    // it.
    if (debug.Type != IMAGE_DEBUG_TYPE_CODEVIEW || debug.AddressOfRawData == 0) continue;
    // The minimum is 28 bytes, which is more than the 24-byte header, so the fixed offsets and the
    // subtraction for room below stay in bounds.
    if (debug.SizeOfData < sizeof(IMAGE_DEBUG_DIRECTORY)) {
      LOG(WARNING) << "CodeView debug entry of unexpected size in " << name;
      continue;
    }
    // The size comes from the client's image: never allocate more than the image holds.
    if (debug.SizeOfData > Size()) {
      LOG(WARNING) << "could not read debug directory from " << name;
      return false;
    }
    std::vector<uint8_t> data(debug.SizeOfData);
    if (!module_subrange_reader_.ReadMemory(Address() + debug.AddressOfRawData, data.size(),
                                            data.data())) {
      LOG(WARNING) << "could not read debug directory from " << name;
      return false;
    }
    uint32_t signature;
    memcpy(&signature, data.data(), sizeof(signature));
    if (signature != kCodeViewRSDS) {
      LOG(WARNING) << "encountered non-7.0 CodeView debug record in " << name;
      continue;
    }
    // The GUID takes bytes 4 to 19, the age 20 to 23, and the name starts at 24.
    uuid->InitializeFromBytes(data.data() + 4);
    memcpy(age, data.data() + 20, sizeof(*age));
    const char* text = reinterpret_cast<const char*>(data.data() + kCodeViewRSDSHeaderSize);
    const size_t room = data.size() - kCodeViewRSDSHeaderSize;
    // strnlen() stops at the end of the data when the name has no terminator.
    pdbname->assign(text, strnlen(text, room));
    return true;
  }
  return false;
}

// Finds the version resource through a resource reader nested in the image's window, then checks
// its header by hand before copying the fixed part. The output is written only after every check
// has passed.
bool PEImageReader::VSFixedFileInfo(VS_FIXEDFILEINFO* info) const {
  const std::string& name = module_subrange_reader_.name();
  Headers headers;
  if (!ReadHeaders(&headers)) return false;
  IMAGE_DATA_DIRECTORY directory;
  if (!GetDataDirectoryEntry(headers, IMAGE_DIRECTORY_ENTRY_RESOURCE, &directory)) return false;
  PEImageResourceReader resources;
  if (!resources.Initialize(module_subrange_reader_, directory)) return false;

  WinVMAddress address;
  WinVMSize size;
  uint32_t code_page;
  // Language 0 is neutral, so the lookup tries the locales of the process doing the reading, not
  // those of the target.
  if (!resources.FindResourceByID(16 /* RT_VERSION */, 1, 0, &address, &size, &code_page)) {
    return false;
  }
  if (size < kVersionInfoSize) {
    LOG(WARNING) << "version info size " << size << " too small for structure of size "
                 << kVersionInfoSize << " in " << name;
    return false;
  }
  uint8_t bytes[kVersionInfoSize];
  // Read through the module's window because the address is built from an RVA and need not lie
  // inside the resource directory.
  if (!module_subrange_reader_.ReadMemory(address, sizeof(bytes), bytes)) {
    LOG(WARNING) << "could not read version info from " << name;
    return false;
  }
  uint16_t length, value_length, type;
  memcpy(&length, bytes, 2);
  memcpy(&value_length, bytes + 2, 2);
  memcpy(&type, bytes + 4, 2);
  static const wchar_t kKey[] = L"VS_VERSION_INFO";
  static_assert(sizeof(kKey) == 32);
  // The three 16-bit fields take 6 bytes and the key with its terminator 32, ending at 38. A type
  // of 0 marks binary data, and the value length must be exactly the 52 bytes of the struct.
  if (length < kVersionInfoSize || value_length != sizeof(VS_FIXEDFILEINFO) || type != 0 ||
      memcmp(bytes + 6, kKey, sizeof(kKey)) != 0) {
    LOG(WARNING) << "unexpected VS_VERSIONINFO in " << name;
    return false;
  }
  // The key is followed by padding to a 4-byte boundary: offset 40.
  VS_FIXEDFILEINFO fixed;
  static_assert(sizeof(fixed) == 52 && kVersionInfoSize == 40 + 52);
  memcpy(&fixed, bytes + 40, sizeof(fixed));
  if (fixed.dwSignature != VS_FFI_SIGNATURE || fixed.dwStrucVersion != VS_FFI_STRUCVERSION) {
    LOG(WARNING) << "unexpected VS_FIXEDFILEINFO in " << name;
    return false;
  }
  // Bits outside the mask are not valid, so they are cleared before callers see them.
  fixed.dwFileFlags &= fixed.dwFileFlagsMask;
  *info = fixed;
  return true;
}

}  // namespace kestrel
