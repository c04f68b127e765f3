// The 40-byte record of a report database's "settings.dat". Pure.
#ifndef KESTREL_UTIL_SETTINGS_RECORD_H_
#define KESTREL_UTIL_SETTINGS_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace kestrel {

inline constexpr size_t kSettingsFileSize = 40;
// "KSds".
inline constexpr uint32_t kSettingsMagic = 0x4B536473;
inline constexpr uint32_t kSettingsVersion = 1;
inline constexpr uint32_t kSettingsUploadsEnabled = 1 << 0;

struct SettingsRecord {
  uint32_t magic = kSettingsMagic;
  uint32_t version = kSettingsVersion;
  uint32_t options = 0;
  uint32_t reserved = 0;
  int64_t last_upload_attempt_time = 0;
  base::UUID client_id;
};

enum class SettingsParseResult {
  kValid,
  kEmpty,
  kTooSmall,
  kBadMagic,
  kBadVersion,
};

// BYTES are the first (up to) 40 bytes of the file; longer files count only those.
SettingsParseResult ParseSettings(std::string_view bytes, SettingsRecord* record);
std::string SerializeSettings(const SettingsRecord& record);

}  // namespace kestrel

#endif  // KESTREL_UTIL_SETTINGS_RECORD_H_
