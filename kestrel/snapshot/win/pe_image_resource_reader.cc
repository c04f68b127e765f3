/*
 * Finds a resource in a mapped PE image by walking the three directory levels: type, then name,
 * then language. FindResourceByID() drives the walk, and ReadDirectory() loads each level through
 * a window limited to the resource directory. Directory offsets count from the start of that
 * window, but the final data entry holds an RVA, so module_base_ is kept as well. The lookup
 * helpers return offset 0 for failure, which is unambiguous because 0 is the root directory and so
 * never a valid child.
 */
#include "kestrel/snapshot/win/pe_image_resource_reader.h"

#include <algorithm>

#include "base/logging.h"

namespace kestrel {

namespace {
constexpr uint32_t kSubdirectoryBit = 0x80000000;  // IMAGE_RESOURCE_DATA_IS_DIRECTORY
constexpr uint32_t kNameIsStringBit = 0x80000000;  // IMAGE_RESOURCE_NAME_IS_STRING
}  // namespace

// Fails when the directory does not lie wholly inside the image, and the object must not be used
// for lookups then.
bool PEImageResourceReader::Initialize(const ProcessSubrangeReader& module_subrange_reader,
                                       const IMAGE_DATA_DIRECTORY& resources_directory_entry) {
  module_base_ = module_subrange_reader.range().Base();
  return resources_subrange_reader_.InitializeSubrange(
      module_subrange_reader, module_base_ + resources_directory_entry.VirtualAddress,
      resources_directory_entry.Size, "resources");
}

// Lists the languages to try, best first. An explicit language comes before the fallbacks; a
// neutral one is replaced by locale defaults. Language 0 gives thread, user and system locale,
// then 0 and 0x0409. Repeats are harmless, as they only cause another scan.
std::vector<uint16_t> PEImageResourceReader::PreferredLanguages(uint16_t language) {
  std::vector<uint16_t> languages;
  // The low 10 bits hold the primary language; zero there means neutral, and the bits above select
  // which default is meant.
  if ((language & 0x3ff) != 0) {
    languages.push_back(language);
  } else if (language == 0x0800) {
    // Neutral with sublanguage 2, the system default: 2 << 10 is 0x0800.
    languages.push_back(LANGIDFROMLCID(::GetSystemDefaultLCID()));
  } else {
    languages.push_back(LANGIDFROMLCID(::GetThreadLocale()));
    languages.push_back(LANGIDFROMLCID(::GetUserDefaultLCID()));
    // 0x0400 asks for the user's default, so the system locale is left out for it.
    if (language != 0x0400) languages.push_back(LANGIDFROMLCID(::GetSystemDefaultLCID()));
  }
  languages.push_back(0);
  languages.push_back(0x0409);
  return languages;
}

bool PEImageResourceReader::ReadDirectory(uint32_t offset, std::vector<Entry>* named,
                                          std::vector<Entry>* ids) const {
  const std::string& name = resources_subrange_reader_.name();
  const WinVMAddress base = resources_subrange_reader_.range().Base();
  IMAGE_RESOURCE_DIRECTORY directory;
  if (!resources_subrange_reader_.ReadMemory(base + offset, sizeof(directory), &directory)) {
    LOG(WARNING) << "could not read resource directory from " << name;
    return false;
  }
  const WinVMAddress entries = base + offset + sizeof(directory);
  // Both counts are 16-bit fields, so a damaged directory can ask for at most 65535 * 8 bytes in
  // each vector.
  named->resize(directory.NumberOfNamedEntries);
  ids->resize(directory.NumberOfIdEntries);
  if (!named->empty() && !resources_subrange_reader_.ReadMemory(
                             entries, named->size() * sizeof(Entry), named->data())) {
    LOG(WARNING) << "could not read resource directory named entries from " << name;
    return false;
  }
  // The ID entries follow the named ones directly, so their address depends on the number of named
  // entries.
  if (!ids->empty() &&
      !resources_subrange_reader_.ReadMemory(entries + named->size() * sizeof(Entry),
                                             ids->size() * sizeof(Entry), ids->data())) {
    LOG(WARNING) << "could not read resource directory ID entries from " << name;
    return false;
  }
  static_assert(sizeof(Entry) == 8);
  return true;
}

// Searches only the ID entries. The high bit of offset_to_data tells a subdirectory from a data
// entry, and it is stripped from the result to leave a plain offset.
uint32_t PEImageResourceReader::GetEntryFromDirectoryByID(uint32_t offset, uint16_t id,
                                                          bool want_subdirectory) const {
  std::vector<Entry> named, ids;
  if (!ReadDirectory(offset, &named, &ids)) return 0;
  for (const Entry& entry : ids) {
    if ((entry.name & kNameIsStringBit) || (entry.name & 0xffff) != id) continue;
    const bool is_subdirectory = (entry.offset_to_data & kSubdirectoryBit) != 0;
    // A match of the wrong kind ends the search, since treating a data entry as a directory, or
    // the reverse, would misread its bytes.
    if (is_subdirectory != want_subdirectory) {
      LOG(WARNING) << "expected " << (want_subdirectory ? "" : "non-") << "directory for entry id "
                   << id << " in " << resources_subrange_reader_.name();
      return 0;
    }
    return entry.offset_to_data & ~kSubdirectoryBit;
  }
  return 0;
}

uint32_t PEImageResourceReader::GetEntryFromDirectoryByLanguage(uint32_t offset,
                                                                uint16_t language) const {
  std::vector<Entry> named, ids;
  if (!ReadDirectory(offset, &named, &ids)) return 0;
  // Preference drives the outer loop, so the best language wins whatever the order of entries in
  // the directory.
  for (uint16_t wanted : PreferredLanguages(language)) {
    for (const Entry& entry : ids) {
      if ((entry.name & kNameIsStringBit) || (entry.name & 0xffff) != wanted) continue;
      if (entry.offset_to_data & kSubdirectoryBit) {
        LOG(WARNING) << "expected non-directory for entry language " << wanted << " in "
                     << resources_subrange_reader_.name();
        return 0;
      }
      return entry.offset_to_data;
    }
  }
  // None of the preferred languages: the first entry stands in.
  const std::vector<Entry>& any = named.empty() ? ids : named;
  // An empty directory has nothing to fall back on. Named entries are preferred over ID entries
  // because they come first in the directory.
  if (any.empty()) return 0;
  if (any.front().offset_to_data & kSubdirectoryBit) {
    LOG(WARNING) << "expected non-directory for entry in " << resources_subrange_reader_.name();
    return 0;
  }
  return any.front().offset_to_data;
}

// On success address is absolute in the target and size is as the image declares it. Neither is
// checked against the image here, so the caller has to read through a bounded window.
bool PEImageResourceReader::FindResourceByID(uint16_t type, uint16_t name, uint16_t language,
                                             WinVMAddress* address, WinVMSize* size,
                                             uint32_t* code_page) const {
  const uint32_t name_directory = GetEntryFromDirectoryByID(0, type, true);
  if (!name_directory) return false;
  const uint32_t language_directory = GetEntryFromDirectoryByID(name_directory, name, true);
  if (!language_directory) return false;
  const uint32_t data_offset = GetEntryFromDirectoryByLanguage(language_directory, language);
  if (!data_offset) return false;
  IMAGE_RESOURCE_DATA_ENTRY data;
  if (!resources_subrange_reader_.ReadMemory(
          resources_subrange_reader_.range().Base() + data_offset, sizeof(data), &data)) {
    LOG(WARNING) << "could not read resource data entry from " << resources_subrange_reader_.name();
    return false;
  }
  *address = module_base_ + data.OffsetToData;
  *size = data.Size;
  *code_page = data.CodePage;
  return true;
}

}  // namespace kestrel
