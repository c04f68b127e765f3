// Writes a minimal PE image (headers and a section table) into a fake target's memory.
#ifndef KESTREL_SNAPSHOT_WIN_TEST_FAKE_PE_IMAGE_H_
#define KESTREL_SNAPSHOT_WIN_TEST_FAKE_PE_IMAGE_H_

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kestrel/snapshot/test/fake_process_memory.h"

namespace kestrel::test {

class FakePEImage {
 public:
  static constexpr uint32_t kNtHeadersOffset = 0x80;

  FakePEImage(FakeProcessMemory* memory, bool is_64_bit, WinVMAddress base, uint32_t size)
      : memory_(memory), is_64_bit_(is_64_bit), base_(base), size_(size) {
    memory_->Map(base, size);
    IMAGE_DOS_HEADER dos = {};
    dos.e_magic = IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = kNtHeadersOffset;
    memory_->WriteValue(base, dos);
    WriteHeaders();
  }

  // Adds a section of `virtual_size` bytes at `rva`.
  void AddSection(const char* name, uint32_t rva, uint32_t virtual_size) {
    IMAGE_SECTION_HEADER section = {};
    memcpy(section.Name, name, std::min(strlen(name), sizeof(section.Name)));
    section.Misc.VirtualSize = virtual_size;
    section.VirtualAddress = rva;
    memory_->WriteValue(SectionTable() + sections_ * sizeof(section), section);
    ++sections_;
    WriteHeaders();
  }

  WinVMAddress base() const { return base_; }
  uint32_t size() const { return size_; }

 private:
  WinVMAddress SectionTable() const {
    return base_ + kNtHeadersOffset + 24 +
           (is_64_bit_ ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32));
  }
  void WriteHeaders() {
    if (is_64_bit_) {
      IMAGE_NT_HEADERS64 nt = {};
      nt.Signature = IMAGE_NT_SIGNATURE;
      nt.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
      nt.FileHeader.NumberOfSections = sections_;
      nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
      nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
      nt.OptionalHeader.SizeOfImage = size_;
      nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
      memory_->WriteValue(base_ + kNtHeadersOffset, nt);
    } else {
      IMAGE_NT_HEADERS32 nt = {};
      nt.Signature = IMAGE_NT_SIGNATURE;
      nt.FileHeader.Machine = IMAGE_FILE_MACHINE_I386;
      nt.FileHeader.NumberOfSections = sections_;
      nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
      nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
      nt.OptionalHeader.SizeOfImage = size_;
      nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
      memory_->WriteValue(base_ + kNtHeadersOffset, nt);
    }
  }

  FakeProcessMemory* memory_;
  bool is_64_bit_;
  WinVMAddress base_;
  uint32_t size_;
  uint16_t sections_ = 0;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_WIN_TEST_FAKE_PE_IMAGE_H_
