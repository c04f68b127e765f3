/*
 * Converts a SettingsRecord to and from its 40 bytes by copying fields with memcpy at fixed
 * offsets, so the two functions must agree on those offsets, and integers keep the machine's byte
 * order.
 */
#include "kestrel/util/settings_record.h"

#include <cstring>

namespace kestrel {

SettingsParseResult ParseSettings(std::string_view bytes, SettingsRecord* record) {
  *record = SettingsRecord();
  if (bytes.empty()) return SettingsParseResult::kEmpty;
  // Needed before the copies, whose last one reads bytes 24 to 39.
  if (bytes.size() < kSettingsFileSize) return SettingsParseResult::kTooSmall;
  const char* data = bytes.data();
  std::memcpy(&record->magic, data, 4);
  std::memcpy(&record->version, data + 4, 4);
  std::memcpy(&record->options, data + 8, 4);
  std::memcpy(&record->reserved, data + 12, 4);
  std::memcpy(&record->last_upload_attempt_time, data + 16, 8);
  uint8_t id[16];
  std::memcpy(id, data + 24, 16);
  record->client_id = base::UUID::FromBytes(id);
  // Checked after the copies, so on a bad magic or version the record holds the file's foreign
  // values and not the defaults.
  if (record->magic != kSettingsMagic) return SettingsParseResult::kBadMagic;
  if (record->version != kSettingsVersion) return SettingsParseResult::kBadVersion;
  return SettingsParseResult::kValid;
}

std::string SerializeSettings(const SettingsRecord& record) {
  std::string bytes(kSettingsFileSize, '\0');
  char* data = bytes.data();
  std::memcpy(data, &record.magic, 4);
  std::memcpy(data + 4, &record.version, 4);
  std::memcpy(data + 8, &record.options, 4);
  std::memcpy(data + 12, &record.reserved, 4);
  std::memcpy(data + 16, &record.last_upload_attempt_time, 8);
  uint8_t id[16];
  record.client_id.ToBytes(id);
  std::memcpy(data + 24, id, 16);
  return bytes;
}

}  // namespace kestrel
