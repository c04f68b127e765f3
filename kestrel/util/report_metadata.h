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

struct MetadataParseResult {
  std::vector<MetadataRecord> records;
  // Null when the file is sound; otherwise the message to log, and no records.
  const char* error = nullptr;
};

// Parses a whole "metadata" file. An empty file is an empty database.
MetadataParseResult ParseMetadata(std::string_view file);

struct SerializedMetadata {
  std::string header;
  std::string records;
  std::string strings;
};
// The file image, in the order the parts are written.
SerializedMetadata SerializeMetadata(const std::vector<MetadataRecord>& records);

}  // namespace kestrel

#endif  // KESTREL_UTIL_REPORT_METADATA_H_
