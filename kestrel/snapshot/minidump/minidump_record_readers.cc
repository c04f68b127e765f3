/*
 * Decodes the length-prefixed strings, byte arrays and counted lists that a minidump refers to by
 * file offset. A list is taken in two steps: its count is checked against the size in its
 * descriptor, then all entries are read as one block and copied out record by record. Entries hold
 * offsets rather than text, so the list readers call the string and byte-array readers for each
 * one. Lists and dictionaries grow in a local container that is moved to the caller at the end, so
 * a failure halfway leaves the caller's container as it was.
 */
#include "kestrel/snapshot/minidump/minidump_record_readers.h"

#include <cstring>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {

namespace {

// Reads the u32 count of a list whose descriptor must hold at least it and
// exactly count entries of `entry_size`.
bool ReadCountedList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                     uint64_t entry_size, const char* error, std::vector<uint8_t>* entries,
                     uint32_t* count) {
  // Without this check, a descriptor smaller than the count itself would let the read below take
  // in bytes that lie outside the list.
  if (location.DataSize < sizeof(uint32_t)) {
    LOG(ERROR) << error;
    return false;
  }
  if (!reader->ReadAt(location.Rva, sizeof(*count), count)) return false;
  // The 64-bit entry_size makes the product 64-bit. With 4-byte entries, a count of 3 needs a
  // DataSize of exactly 16, and a count of 0x40000001 needs 0x100000008 instead of wrapping round
  // to 8.
  if (location.DataSize != sizeof(uint32_t) + entry_size * *count) {
    LOG(ERROR) << error;
    return false;
  }
  return reader->ReadVector(location.Rva + sizeof(uint32_t), entry_size * *count, entries);
}

}  // namespace

bool ReadMinidumpUTF8String(MinidumpFileReader* reader, uint64_t rva, std::string* string) {
  if (rva == 0) {
    string->clear();
    return true;
  }
  // The prefix counts bytes, not characters. The bytes are copied as they stand, with no check
  // that they form valid UTF-8, and embedded zero bytes are kept.
  uint32_t length;
  if (!reader->ReadAt(rva, sizeof(length), &length)) return false;
  std::vector<uint8_t> bytes;
  if (!reader->ReadVector(rva + sizeof(length), length, &bytes)) return false;
  string->assign(bytes.begin(), bytes.end());
  return true;
}

bool ReadMinidumpUTF16String(MinidumpFileReader* reader, uint64_t rva, std::string* string) {
  if (rva == 0) {
    string->clear();
    return true;
  }
  uint32_t length;
  if (!reader->ReadAt(rva, sizeof(length), &length)) return false;
  if (length % 2 != 0) {
    LOG(ERROR) << "string length " << length << " is not a whole number of UTF-16 units";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!reader->ReadVector(rva + sizeof(length), length, &bytes)) return false;
  // The length is in bytes, so 10 bytes make 5 units.
  std::wstring wide(length / 2, L'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    // Units are stored low byte first: 0x41 0x00 becomes 0x0041. Building them one at a time also
    // works where wchar_t is wider than 16 bits.
    wide[i] = static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  *string = base::WideToUTF8(wide);
  return true;
}

bool ReadMinidumpByteArray(MinidumpFileReader* reader, uint64_t rva, std::vector<uint8_t>* bytes) {
  if (rva == 0) {
    bytes->clear();
    return true;
  }
  uint32_t length;
  if (!reader->ReadAt(rva, sizeof(length), &length)) return false;
  return reader->ReadVector(rva + sizeof(length), length, bytes);
}

bool ReadMinidumpStringList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list) {
  if (location.Rva == 0) {
    list->clear();
    return true;
  }
  std::vector<uint8_t> entries;
  uint32_t count;
  if (!ReadCountedList(reader, location, sizeof(uint32_t), "string_list size mismatch", &entries,
                       &count)) {
    return false;
  }
  std::vector<std::string> result;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rva;
    memcpy(&rva, &entries[i * sizeof(rva)], sizeof(rva));
    std::string text;
    // An entry whose RVA is zero becomes an empty string and keeps its place in the list.
    if (!ReadMinidumpUTF8String(reader, rva, &text)) return false;
    result.push_back(std::move(text));
  }
  *list = std::move(result);
  return true;
}

bool ReadMinidumpSimpleStringDictionary(MinidumpFileReader* reader,
                                        const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary) {
  if (location.Rva == 0) {
    dictionary->clear();
    return true;
  }
  std::vector<uint8_t> entries;
  uint32_t count;
  if (!ReadCountedList(reader, location, sizeof(MinidumpSimpleStringDictionaryEntry),
                       "simple_string_dictionary size mismatch", &entries, &count)) {
    return false;
  }
  std::map<std::string, std::string> result;
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpSimpleStringDictionaryEntry entry;
    memcpy(&entry, &entries[i * sizeof(entry)], sizeof(entry));
    std::string key, value;
    if (!ReadMinidumpUTF8String(reader, entry.key, &key) ||
        !ReadMinidumpUTF8String(reader, entry.value, &value)) {
      return false;
    }
    // Checked explicitly because emplace would silently keep the first value. Two entries with a
    // zero key RVA both read as the empty key and so clash here too.
    if (result.count(key)) {
      LOG(ERROR) << "duplicate key " << key;
      return false;
    }
    result.emplace(std::move(key), std::move(value));
  }
  *dictionary = std::move(result);
  return true;
}

bool ReadMinidumpAnnotationList(MinidumpFileReader* reader,
                                const MinidumpLocationDescriptor& location,
                                std::vector<AnnotationSnapshot>* list) {
  if (location.Rva == 0) {
    list->clear();
    return true;
  }
  if (location.DataSize < sizeof(uint32_t)) {
    LOG(ERROR) << "annotation list size mismatch";
    return false;
  }
  uint32_t count;
  if (!reader->ReadAt(location.Rva, sizeof(count), &count)) return false;
  // Widening to 64 bits keeps a large count from wrapping into a size that happens to match.
  // Trailing bytes after the last entry fail as well.
  if (location.DataSize != sizeof(count) + uint64_t{sizeof(MinidumpAnnotation)} * count) {
    LOG(ERROR) << "annotation object size mismatch";
    return false;
  }
  std::vector<uint8_t> entries;
  if (!reader->ReadVector(location.Rva + sizeof(count),
                          uint64_t{sizeof(MinidumpAnnotation)} * count, &entries)) {
    return false;
  }
  std::vector<AnnotationSnapshot> result;
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpAnnotation record;
    memcpy(&record, &entries[i * sizeof(record)], sizeof(record));
    AnnotationSnapshot annotation;
    if (!ReadMinidumpUTF8String(reader, record.name, &annotation.name)) return false;
    annotation.type = record.type;
    // The value stays raw bytes, and the type is copied from the record without being interpreted,
    // so unfamiliar types pass through.
    if (!ReadMinidumpByteArray(reader, record.value, &annotation.value)) return false;
    result.push_back(std::move(annotation));
  }
  *list = std::move(result);
  return true;
}

}  // namespace kestrel
