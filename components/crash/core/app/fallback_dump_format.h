// The byte-level repairs and additions that turn a dump from the system's
// minidump writer into a report of this system: a compact stream directory,
// the format version, and the crash keys as the crash-info stream's simple
// annotations. Pure: bytes in, bytes out.
#ifndef COMPONENTS_CRASH_CORE_APP_FALLBACK_DUMP_FORMAT_H_
#define COMPONENTS_CRASH_CORE_APP_FALLBACK_DUMP_FORMAT_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace crash_reporter {

constexpr uint32_t kKestrelInfoStreamType = 0x4B530001;
constexpr size_t kKestrelInfoSize = 64;
constexpr size_t kMinidumpHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr uint32_t kMinidumpVersion = 0xA793;

// The crash-info stream with version 1, the two ids and empty locations.
std::array<uint8_t, kKestrelInfoSize> MakeKestrelInfoStream(const base::UUID& report_id,
                                                            const base::UUID& client_id);

struct MinidumpHeaderFields {
  uint32_t stream_count = 0;
  uint32_t directory_rva = 0;
};

// Requires the signature "MDMP" and at least one stream.
std::optional<MinidumpHeaderFields> ParseMinidumpHeader(std::span<const uint8_t> header);

// Drops the placeholder entries (stream type 0), keeping the order of the
// rest and zeroing the freed tail; the number of entries left.
uint32_t CompactStreamDirectory(std::span<uint8_t> directory);

// Sets the stream count and the version (the format version, upper half zero).
void SetHeaderStreamCountAndVersion(std::span<uint8_t> header, uint32_t stream_count);

// The file offset of the stream of TYPE whose size is SIZE.
std::optional<uint32_t> FindStream(std::span<const uint8_t> directory, uint32_t stream_count,
                                   uint32_t type, uint32_t size);

// The keys with non-empty values, in byte order, as length-prefixed strings
// followed by a dictionary of their offsets, for placement at BASE_OFFSET.
// Points the crash-info stream's simple annotations at the dictionary.
// Nothing when the block would not end below 4 GiB or the stream is not a
// version 1 crash-info stream.
std::optional<std::vector<uint8_t>> BuildCrashKeyBlock(
    const std::map<std::string, std::string>& keys, uint64_t base_offset,
    std::span<uint8_t> kestrel_info);

}  // namespace crash_reporter

#endif  // COMPONENTS_CRASH_CORE_APP_FALLBACK_DUMP_FORMAT_H_
