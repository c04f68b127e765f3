/*
 * Edits minidump structures as plain little-endian bytes in buffers that the caller owns, with no
 * file access. Offsets handed in or out count from the start of the dump file, not of the buffer.
 * MakeKestrelInfoStream produces the fixed-size stream that BuildCrashKeyBlock later accepts and
 * patches, and FindStream locates a stream through the directory. The small read and write helpers
 * check no bounds, so each caller must know that its span is long enough.
 */
#include "components/crash/core/app/fallback_dump_format.h"

#include <algorithm>
#include <cstring>

namespace crash_reporter {
namespace {

// The value is put together byte by byte, so neither the alignment of the span nor the byte order
// of the machine matters. Four bytes must exist at the offset.
uint32_t Read32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

void Write32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Append32(std::vector<uint8_t>* bytes, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The version takes 4 bytes and the two ids 16 each, which gives 36. The location stored here is a
// size, followed by a file offset at 40.
constexpr size_t kSimpleAnnotationsOffset = 36;

}  // namespace

std::array<uint8_t, kKestrelInfoSize> MakeKestrelInfoStream(const base::UUID& report_id,
                                                            const base::UUID& client_id) {
  // Zero filling leaves every field after the ids as an empty location, so the stream is valid
  // even if no crash keys are added.
  std::array<uint8_t, kKestrelInfoSize> stream = {};
  Write32(stream, 0, 1);
  uint8_t bytes[16];
  report_id.ToBytes(bytes);
  std::memcpy(stream.data() + 4, bytes, 16);
  client_id.ToBytes(bytes);
  std::memcpy(stream.data() + 20, bytes, 16);
  return stream;
}

std::optional<MinidumpHeaderFields> ParseMinidumpHeader(std::span<const uint8_t> header) {
  // The size test comes first so that the signature compare and the reads at 8 and 12 stay inside
  // the span.
  if (header.size() < kMinidumpHeaderSize || std::memcmp(header.data(), "MDMP", 4) != 0)
    return std::nullopt;
  MinidumpHeaderFields fields;
  fields.stream_count = Read32(header, 8);
  fields.directory_rva = Read32(header, 12);
  if (fields.stream_count == 0) return std::nullopt;
  return fields;
}

uint32_t CompactStreamDirectory(std::span<uint8_t> directory) {
  const size_t entries = directory.size() / kDirectoryEntrySize;
  size_t kept = 0;
  for (size_t i = 0; i < entries; ++i) {
    const size_t from = i * kDirectoryEntrySize;
    // Only the type decides: an entry with type 0 is dropped even if its size or offset is set.
    // Types 7, 0, 3, 0 become 7, 3 followed by 24 zero bytes, and 2 is returned.
    if (Read32(directory, from) == 0) continue;
    // The write position never passes the read position, so no entry is overwritten before it has
    // been looked at.
    if (kept != i) {
      std::memmove(directory.data() + kept * kDirectoryEntrySize, directory.data() + from,
                   kDirectoryEntrySize);
    }
    ++kept;
  }
  std::fill(directory.begin() + kept * kDirectoryEntrySize, directory.end(), uint8_t{0});
  return static_cast<uint32_t>(kept);
}

void SetHeaderStreamCountAndVersion(std::span<uint8_t> header, uint32_t stream_count) {
  Write32(header, 4, kMinidumpVersion);
  Write32(header, 8, stream_count);
}

std::optional<uint32_t> FindStream(std::span<const uint8_t> directory, uint32_t stream_count,
                                   uint32_t type, uint32_t size) {
  // The count comes from the header and may exceed what the directory holds; the smaller of the
  // two bounds the reads.
  const size_t entries = std::min<size_t>(stream_count, directory.size() / kDirectoryEntrySize);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = i * kDirectoryEntrySize;
    // The size must match too, so an entry of the same type but another length is passed over. The
    // first match wins.
    if (Read32(directory, at) == type && Read32(directory, at + 4) == size)
      return Read32(directory, at + 8);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> BuildCrashKeyBlock(
    const std::map<std::string, std::string>& keys, uint64_t base_offset,
    std::span<uint8_t> kestrel_info) {
  if (kestrel_info.size() != kKestrelInfoSize || Read32(kestrel_info, 0) != 1) return std::nullopt;
  std::vector<uint8_t> block;
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  // The offset is taken before anything is appended, so it points at the length prefix and not at
  // the text.
  auto append_string = [&](const std::string& text) {
    const uint64_t offset = base_offset + block.size();
    Append32(&block, static_cast<uint32_t>(text.size()));
    block.insert(block.end(), text.begin(), text.end());
    return offset;
  };
  for (const auto& [key, value] : keys) {
    if (value.empty()) continue;
    const uint64_t key_offset = append_string(key);
    const uint64_t value_offset = append_string(value);
    entries.emplace_back(key_offset, value_offset);
  }
  const uint64_t dictionary_offset = base_offset + block.size();
  const uint64_t dictionary_size = 4 + 8 * entries.size();
  // The end of the dictionary is the highest position in the block, so this single test makes all
  // the 32-bit casts of offsets below lossless. Since the stream is written last, a refusal leaves
  // it unchanged.
  if (dictionary_offset + dictionary_size > UINT32_MAX) return std::nullopt;
  Append32(&block, static_cast<uint32_t>(entries.size()));
  for (const auto& [key_offset, value_offset] : entries) {
    Append32(&block, static_cast<uint32_t>(key_offset));
    Append32(&block, static_cast<uint32_t>(value_offset));
  }
  Write32(kestrel_info, kSimpleAnnotationsOffset, static_cast<uint32_t>(dictionary_size));
  Write32(kestrel_info, kSimpleAnnotationsOffset + 4, static_cast<uint32_t>(dictionary_offset));
  return block;
}

}  // namespace crash_reporter
