#include "kestrel/util/report_metadata.h"

#include <cstring>
#include <optional>
#include <unordered_set>

#include "base/strings/string_util.h"

namespace kestrel {
namespace {

constexpr std::string_view kReportExtension = ".dmp";

template <typename T>
T Load(const char* data) {
  T value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

template <typename T>
void Store(char* data, T value) {
  std::memcpy(data, &value, sizeof(value));
}

}  // namespace

std::string ReportFileName(const base::UUID& uuid) {
  return uuid.ToString() + std::string(kReportExtension);
}

bool IsReportFileNameOf(std::string_view name, const base::UUID& uuid) {
  if (name.size() != base::UUID::kTextLength + kReportExtension.size()) return false;
  if (!base::EqualsCaseInsensitiveASCII(name.substr(base::UUID::kTextLength), kReportExtension)) {
    return false;
  }
  base::UUID named;
  return named.InitializeFromString(name.substr(0, base::UUID::kTextLength)) && named == uuid;
}

namespace {

// The string at INDEX of TABLE, or nullopt when it does not lie whole inside.
std::optional<std::string_view> TableString(std::string_view table, uint32_t index) {
  if (index >= table.size()) return std::nullopt;
  const size_t end = table.find('\0', index);
  if (end == std::string_view::npos) return std::nullopt;
  return table.substr(index, end - index);
}

MetadataRecord FixedFields(const char* record) {
  MetadataRecord out;
  uint8_t uuid_bytes[16];
  std::memcpy(uuid_bytes, record, sizeof(uuid_bytes));
  out.uuid = base::UUID::FromBytes(uuid_bytes);
  out.creation_time = Load<int64_t>(record + 24);
  out.last_upload_attempt_time = Load<int64_t>(record + 32);
  out.upload_attempts = Load<int32_t>(record + 40);
  out.state = static_cast<ReportState>(Load<int32_t>(record + 44));
  const uint8_t flags = static_cast<uint8_t>(record[48]);
  out.uploaded = (flags & kMetadataFlagUploaded) != 0;
  out.upload_explicitly_requested = (flags & kMetadataFlagUploadExplicitlyRequested) != 0;
  return out;
}

// Reads COUNT records (they must fit) with the string table after them.
void ParseRecords(std::string_view file, uint32_t count, MetadataParseResult* result) {
  const char* records = file.data() + kMetadataHeaderSize;
  const std::string_view table =
      file.substr(kMetadataHeaderSize + static_cast<size_t>(count) * kMetadataRecordSize);
  result->records.reserve(count);
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    MetadataRecord fields = FixedFields(records + static_cast<size_t>(i) * kMetadataRecordSize);
    const std::optional<std::string_view> name =
        TableString(table, Load<uint32_t>(records + i * kMetadataRecordSize + 16));
    const std::optional<std::string_view> id =
        TableString(table, Load<uint32_t>(records + i * kMetadataRecordSize + 20));
    if (name) fields.file_name = *name;
    if (id) fields.id = *id;
    const char* reason = nullptr;
    if (!name || !id) {
      reason = "invalid string table index";
    } else if (!IsReportFileNameOf(fields.file_name, fields.uuid)) {
      // A planted or damaged name must not lead outside "reports" or to
      // another report's file.
      reason = "invalid report file name";
    } else if (!seen.insert(std::string_view(records + i * kMetadataRecordSize, 16)).second) {
      reason = "duplicate record";
    }
    if (reason) {
      result->damaged.push_back({i, reason, true, std::move(fields)});
    } else {
      result->records.push_back(std::move(fields));
    }
  }
}

// The record count that the file's layout shows when its header does not
// say it: the writer puts the first record's name first in the table, so the
// table starts where that name stands. Zero when it cannot be found.
uint32_t FindRecordCount(std::string_view file) {
  const size_t fit = (file.size() - kMetadataHeaderSize) / kMetadataRecordSize;
  if (fit == 0 || Load<uint32_t>(file.data() + kMetadataHeaderSize + 16) != 0) return 0;
  uint8_t uuid_bytes[16];
  std::memcpy(uuid_bytes, file.data() + kMetadataHeaderSize, sizeof(uuid_bytes));
  std::string first_name = ReportFileName(base::UUID::FromBytes(uuid_bytes));
  first_name.push_back('\0');
  for (size_t n = 1; n <= fit && n <= kMaxMetadataRecords; ++n) {
    if (file.substr(kMetadataHeaderSize + n * kMetadataRecordSize).starts_with(first_name)) {
      return static_cast<uint32_t>(n);
    }
  }
  return 0;
}

}  // namespace

MetadataParseResult ParseMetadata(std::string_view file) {
  MetadataParseResult result;
  if (file.empty()) return result;
  if (file.size() < kMetadataHeaderSize) {
    result.error = "failed to read header";
    return result;
  }
  if (Load<uint32_t>(file.data()) != kMetadataMagic ||
      Load<uint32_t>(file.data() + 4) != kMetadataVersion) {
    result.error = "unexpected header";
    return result;
  }
  const uint32_t declared = Load<uint32_t>(file.data() + 8);
  const size_t fit = (file.size() - kMetadataHeaderSize) / kMetadataRecordSize;
  const bool declared_fits = declared <= kMaxMetadataRecords && declared <= fit;
  if (declared_fits) {
    const std::string_view table =
        file.substr(kMetadataHeaderSize + static_cast<size_t>(declared) * kMetadataRecordSize);
    // The writer leaves the table empty when there is nothing to store, and
    // only then.
    if (declared == 0 ? !table.empty() : (table.empty() || table.back() != '\0')) {
      result.error = "bad string table";
    }
    ParseRecords(file, declared, &result);
    if (result.complete()) return result;
  } else {
    result.error =
        declared > kMaxMetadataRecords ? "record size out of range" : "failed to read records";
  }

  // The header's count may be what is wrong: read the layout the file shows
  // and keep whichever reading recovers more records.
  const uint32_t found = FindRecordCount(file);
  if (found != 0 && (!declared_fits || found != declared)) {
    MetadataParseResult other;
    ParseRecords(file, found, &other);
    if (!declared_fits || other.records.size() > result.records.size()) {
      other.error = declared_fits ? "record count does not match the file" : result.error;
      return other;
    }
  }
  if (!declared_fits && fit > 0) {
    // No table to be found: the fixed parts of the records that are whole
    // are all that is left.
    const std::string_view records = file.substr(kMetadataHeaderSize, fit * kMetadataRecordSize);
    for (size_t i = 0; i < fit && i < declared; ++i) {
      result.damaged.push_back(
          {i, "string table lost", true, FixedFields(records.data() + i * kMetadataRecordSize)});
    }
  }
  return result;
}

const char* ReportStateName(ReportState state) {
  switch (state) {
    case ReportState::kPending:
      return "pending";
    case ReportState::kUploading:
      return "uploading";
    case ReportState::kCompleted:
      return "completed";
  }
  return "unknown";
}

SerializedMetadata SerializeMetadata(const std::vector<MetadataRecord>& records) {
  SerializedMetadata out;
  out.header.assign(kMetadataHeaderSize, '\0');
  Store<uint32_t>(out.header.data(), kMetadataMagic);
  Store<uint32_t>(out.header.data() + 4, kMetadataVersion);
  Store<uint32_t>(out.header.data() + 8, static_cast<uint32_t>(records.size()));

  out.records.assign(records.size() * kMetadataRecordSize, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    const MetadataRecord& in = records[i];
    char* record = out.records.data() + i * kMetadataRecordSize;
    uint8_t uuid_bytes[16];
    in.uuid.ToBytes(uuid_bytes);
    std::memcpy(record, uuid_bytes, sizeof(uuid_bytes));
    // Strings are never shared; an embedded NUL would end the stored text early
    // but leaves every index correct.
    Store<uint32_t>(record + 16, static_cast<uint32_t>(out.strings.size()));
    out.strings.append(in.file_name).push_back('\0');
    Store<uint32_t>(record + 20, static_cast<uint32_t>(out.strings.size()));
    out.strings.append(in.id).push_back('\0');
    Store<int64_t>(record + 24, in.creation_time);
    Store<int64_t>(record + 32, in.last_upload_attempt_time);
    Store<int32_t>(record + 40, in.upload_attempts);
    Store<int32_t>(record + 44, static_cast<int32_t>(in.state));
    record[48] = static_cast<char>(
        (in.uploaded ? kMetadataFlagUploaded : 0) |
        (in.upload_explicitly_requested ? kMetadataFlagUploadExplicitlyRequested : 0));
  }
  return out;
}

}  // namespace kestrel
