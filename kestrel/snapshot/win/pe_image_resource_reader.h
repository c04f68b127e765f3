// Finds a resource in the resource tree of a module image in another process.
#ifndef KESTREL_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_H_
#define KESTREL_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_H_

#include <windows.h>

#include <cstdint>
#include <vector>

#include "kestrel/snapshot/win/pe_image_reader.h"

namespace kestrel {

class PEImageResourceReader {
 public:
  PEImageResourceReader() = default;
  PEImageResourceReader(const PEImageResourceReader&) = delete;
  PEImageResourceReader& operator=(const PEImageResourceReader&) = delete;

  bool Initialize(const ProcessSubrangeReader& module_subrange_reader,
                  const IMAGE_DATA_DIRECTORY& resources_directory_entry);

  bool FindResourceByID(uint16_t type, uint16_t name, uint16_t language, WinVMAddress* address,
                        WinVMSize* size, uint32_t* code_page) const;

  // The languages tried, in order, for a wanted language.
  static std::vector<uint16_t> PreferredLanguages(uint16_t language);

 private:
  struct Entry {
    uint32_t name;
    uint32_t offset_to_data;
  };
  bool ReadDirectory(uint32_t offset, std::vector<Entry>* named, std::vector<Entry>* ids) const;
  // The offset of entry `id` in the directory at `offset`, wanting a subdirectory or a leaf.
  uint32_t GetEntryFromDirectoryByID(uint32_t offset, uint16_t id, bool want_subdirectory) const;
  uint32_t GetEntryFromDirectoryByLanguage(uint32_t offset, uint16_t language) const;

  ProcessSubrangeReader resources_subrange_reader_;
  WinVMAddress module_base_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_H_
