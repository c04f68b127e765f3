// The byte format of the report database's "metadata" file: a 16-byte header,
// 56-byte records and a table of NUL-terminated UTF-8 strings. Pure: no file
// access, so that it tests fast and can be fuzzed.
#ifndef KESTREL_UTIL_REPORT_METADATA_H_
#define KESTREL_UTIL_REPORT_METADATA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace kestrel {

enum class ReportState : int32_t {
  kPending = 0,
  kUploading = 1,
  kCompleted = 2,
};

inline constexpr uint32_t kMetadataMagic = 0x4B535452;
inline constexpr uint32_t kMetadataVersion = 1;
inline constexpr size_t kMetadataHeaderSize = 16;
inline constexpr size_t kMetadataRecordSize = 56;
// The largest count whose records fit in 2^32 bytes.
inline constexpr uint32_t kMaxMetadataRecords = 76695844;

inline constexpr uint8_t kMetadataFlagUploaded = 1 << 0;
inline constexpr uint8_t kMetadataFlagUploadExplicitlyRequested = 1 << 1;

struct MetadataRecord {
  base::UUID uuid;
  // The minidump's name inside the "reports" directory.
  std::string file_name;
  std::string id;
  int64_t creation_time = 0;
  int64_t last_upload_attempt_time = 0;
  int32_t upload_attempts = 0;
  ReportState state = ReportState::kPending;
  bool uploaded = false;
  bool upload_explicitly_requested = false;
};

// The only name a report's minidump may have: its UUID's text form and ".dmp".
std::string ReportFileName(const base::UUID& uuid);
// Whether NAME is the minidump name of UUID (the extension in either case).
// Anything else, a path separator or ".." in particular, is refused.
bool IsReportFileNameOf(std::string_view name, const base::UUID& uuid);

// A record that could not be read, kept aside rather than dropped: where it
// stood, why, and, when its fixed part was there, what that part held (its
// strings empty when they were lost).
struct DamagedRecord {
  size_t index = 0;
  std::string reason;
  bool has_fields = false;
  MetadataRecord fields;
};

struct MetadataParseResult {
  // Every record that reads whole, in file order.
  std::vector<MetadataRecord> records;
  std::vector<DamagedRecord> damaged;
  // Damage to the file as a whole (header, record count, string table), or
  // null. Records are still recovered where the layout can be found.
  const char* error = nullptr;
  // Whether the file was read whole: only then may it be rewritten from
  // what was read.
  bool complete() const { return error == nullptr && damaged.empty(); }
};

// Parses a whole "metadata" file. An empty file is an empty database.
MetadataParseResult ParseMetadata(std::string_view file);

// The state names people and tools see ("unknown" for values this code
// does not know).
const char* ReportStateName(ReportState state);

struct SerializedMetadata {
  std::string header;
  std::string records;
  std::string strings;
};
// The file image, in the order the parts are written.
SerializedMetadata SerializeMetadata(const std::vector<MetadataRecord>& records);

}  // namespace kestrel

#endif  // KESTREL_UTIL_REPORT_METADATA_H_
