// Readers of the strings, lists and dictionaries that minidump records point
// to. Each takes an RVA or location; zero gives an empty result and success.
// The output changes only on success.
#ifndef KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_RECORD_READERS_H_
#define KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_RECORD_READERS_H_

#include <map>
#include <string>
#include <vector>

#include "kestrel/snapshot/annotation_snapshot.h"
#include "kestrel/snapshot/minidump/minidump_file_reader.h"
#include "kestrel/snapshot/minidump/minidump_format.h"

namespace kestrel {

bool ReadMinidumpUTF8String(MinidumpFileReader* reader, uint64_t rva, std::string* string);
// A MINIDUMP_STRING converted to UTF-8; an odd byte length fails.
bool ReadMinidumpUTF16String(MinidumpFileReader* reader, uint64_t rva, std::string* string);
bool ReadMinidumpByteArray(MinidumpFileReader* reader, uint64_t rva, std::vector<uint8_t>* bytes);
bool ReadMinidumpStringList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list);
bool ReadMinidumpSimpleStringDictionary(MinidumpFileReader* reader,
                                        const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary);
bool ReadMinidumpAnnotationList(MinidumpFileReader* reader,
                                const MinidumpLocationDescriptor& location,
                                std::vector<AnnotationSnapshot>* list);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_RECORD_READERS_H_
