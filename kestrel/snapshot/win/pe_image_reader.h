// Reads a PE image in place in another process: headers, sections, the
// CodeView identity, the version resource and the crash-info section. Every
// read stays inside the image's range.
#ifndef KESTREL_SNAPSHOT_WIN_PE_IMAGE_READER_H_
#define KESTREL_SNAPSHOT_WIN_PE_IMAGE_READER_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "kestrel/snapshot/checked_address_range.h"
#include "kestrel/snapshot/process_memory.h"
#include "kestrel/snapshot/uuid.h"
#include "kestrel/snapshot/win/process_structs.h"

namespace kestrel {

// A named window of a target's memory; reads outside it are refused with a warning.
class ProcessSubrangeReader {
 public:
  ProcessSubrangeReader() = default;
  ProcessSubrangeReader(const ProcessSubrangeReader&) = delete;
  ProcessSubrangeReader& operator=(const ProcessSubrangeReader&) = delete;

  // `memory` is borrowed.
  bool Initialize(const ProcessMemory* memory, bool is_64_bit, WinVMAddress base, WinVMSize size,
                  const std::string& name);
  // A window inside `that`, named after it.
  bool InitializeSubrange(const ProcessSubrangeReader& that, WinVMAddress base, WinVMSize size,
                          const std::string& sub_name);

  bool ReadMemory(WinVMAddress address, WinVMSize size, void* into) const;

  const CheckedAddressRange& range() const { return range_; }
  const std::string& name() const { return name_; }
  const ProcessMemory* memory() const { return memory_; }
  bool Is64Bit() const { return range_.Is64Bit(); }

 private:
  std::string name_;
  CheckedAddressRange range_;
  const ProcessMemory* memory_ = nullptr;
};

// "0x%llx + 0x%llx (%s)" with the bitness.
std::string RangeToString(const CheckedAddressRange& range);

class PEImageReader {
 public:
  PEImageReader() = default;
  PEImageReader(const PEImageReader&) = delete;
  PEImageReader& operator=(const PEImageReader&) = delete;

  bool Initialize(const ProcessMemory* memory, bool is_64_bit, WinVMAddress base, WinVMSize size,
                  const std::string& name);

  WinVMAddress Address() const { return module_subrange_reader_.range().Base(); }
  WinVMSize Size() const { return module_subrange_reader_.range().Size(); }
  const ProcessSubrangeReader& subrange_reader() const { return module_subrange_reader_; }

  bool GetSectionByName(const std::string& name, IMAGE_SECTION_HEADER* section) const;
  // Where the crash-info record lies, cut to the record layout's size.
  bool GetKestrelInfoSection(WinVMAddress* address, WinVMSize* size) const;
  // The record in the target's layout (56 or 40 bytes), zero past the record's own size.
  bool GetKestrelInfo(StructBytes* record) const;
  bool DebugDirectoryInformation(UUID* uuid, DWORD* age, std::string* pdbname) const;
  // The fixed part of the version resource, `dwFileFlags` masked by `dwFileFlagsMask`.
  bool VSFixedFileInfo(VS_FIXEDFILEINFO* info) const;
  // The optional header's CheckSum.
  bool CheckSum(uint32_t* check_sum) const;
  // The exception directory (the function table that unwinding starts from), by RVA.
  bool ExceptionDirectory(uint32_t* rva, uint32_t* size) const;

 private:
  struct Headers {
    uint16_t number_of_sections = 0;
    uint16_t size_of_optional_header = 0;
    uint32_t number_of_rva_and_sizes = 0;
    uint32_t check_sum = 0;
    IMAGE_DATA_DIRECTORY data_directory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES] = {};
    WinVMAddress section_table = 0;
  };

  bool ReadHeaders(Headers* headers) const;
  // The data directory entry `index`, when the optional header reaches it and it is not empty.
  bool GetDataDirectoryEntry(const Headers& headers, size_t index,
                             IMAGE_DATA_DIRECTORY* entry) const;

  ProcessSubrangeReader module_subrange_reader_;
};

// The version resource of a file on disk.
bool GetModuleVersionAndType(const std::wstring& path, VS_FIXEDFILEINFO* info);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PE_IMAGE_READER_H_
