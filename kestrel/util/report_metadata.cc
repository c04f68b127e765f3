#include "kestrel/util/report_metadata.h"

#include <cstring>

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

MetadataParseResult ParseMetadata(std::string_view file) {
  MetadataParseResult result;
  if (file.empty()) return result;
  auto fail = [&result](const char* error) {
    result.records.clear();
    result.error = error;
    return result;
  };

  if (file.size() < kMetadataHeaderSize) return fail("failed to read header");
  if (Load<uint32_t>(file.data()) != kMetadataMagic ||
      Load<uint32_t>(file.data() + 4) != kMetadataVersion) {
    return fail("unexpected header");
  }
  const uint32_t count = Load<uint32_t>(file.data() + 8);
  if (count > kMaxMetadataRecords) return fail("record size out of range");
  const size_t records_size = static_cast<size_t>(count) * kMetadataRecordSize;
  if (file.size() - kMetadataHeaderSize < records_size) return fail("failed to read records");

  const char* records = file.data() + kMetadataHeaderSize;
  const std::string_view table = file.substr(kMetadataHeaderSize + records_size);
  // The writer leaves the table empty when there is nothing to store.
  if (!(count == 0 && table.empty()) && (table.empty() || table.back() != '\0')) {
    return fail("bad string table");
  }

  result.records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const char* record = records + static_cast<size_t>(i) * kMetadataRecordSize;
    const uint32_t file_path_index = Load<uint32_t>(record + 16);
    const uint32_t id_index = Load<uint32_t>(record + 20);
    if (file_path_index >= table.size() || id_index >= table.size()) {
      return fail("invalid string table index");
    }
    MetadataRecord& out = result.records.emplace_back();
    uint8_t uuid_bytes[16];
    std::memcpy(uuid_bytes, record, sizeof(uuid_bytes));
    out.uuid = base::UUID::FromBytes(uuid_bytes);
    // The table ends with a NUL, so every string found by index is terminated.
    out.file_name = table.data() + file_path_index;
    out.id = table.data() + id_index;
    out.creation_time = Load<int64_t>(record + 24);
    out.last_upload_attempt_time = Load<int64_t>(record + 32);
    out.upload_attempts = Load<int32_t>(record + 40);
    out.state = static_cast<ReportState>(Load<int32_t>(record + 44));
    const uint8_t flags = static_cast<uint8_t>(record[48]);
    out.uploaded = (flags & kMetadataFlagUploaded) != 0;
    out.upload_explicitly_requested = (flags & kMetadataFlagUploadExplicitlyRequested) != 0;
    // A planted or damaged name must not lead outside the "reports" directory.
    if (!IsReportFileNameOf(out.file_name, out.uuid)) return fail("invalid report file name");
  }
  return result;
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
