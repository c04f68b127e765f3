/*
 * Looks for the crash-info record as an outside reader would, through the section table of the
 * loaded image, and compares its raw bytes.
 */
#include "kestrel/client/kestrel_info.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace kestrel {
namespace {

TEST(ModuleKestrelInfoTest, RecordSitsInItsSectionAndPointsToTheDictionary) {
  KestrelInfo* info = KestrelInfo::GetKestrelInfo();
  // Find the section in this executable's own image.
  const auto* base = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  // A module handle is the image's base address, and e_lfanew is the offset of the NT headers from
  // it.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  const IMAGE_SECTION_HEADER* found = nullptr;
  for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    // An eight-character section name has no terminator, so exactly eight bytes are compared.
    if (std::memcmp(section[i].Name, kKestrelInfoSectionName, 8) == 0) found = &section[i];
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(info), base + found->VirtualAddress);
  EXPECT_GE(found->Misc.VirtualSize, 56u);
  uint8_t record[56];
  std::memcpy(record, info, sizeof(record));
  // After the signature, 0x38 is the record size of 56 in little-endian order, then comes version
  // 1.
  EXPECT_EQ(std::memcmp(record, "daSK\x38\0\0\0\x01\0\0\0", 12), 0);

  SimpleStringDictionary* created = info->GetOrCreateSimpleAnnotations();
  EXPECT_EQ(info->GetOrCreateSimpleAnnotations(), created);
  // Copied again because the call above changed the pointer field.
  std::memcpy(record, info, sizeof(record));
  uint64_t pointer;
  std::memcpy(&pointer, record + KestrelInfoLayout<8>::kSimpleAnnotations, sizeof(pointer));
  EXPECT_EQ(pointer, reinterpret_cast<uintptr_t>(created));
}

}  // namespace
}  // namespace kestrel
