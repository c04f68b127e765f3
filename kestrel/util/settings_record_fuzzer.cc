#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrel/util/settings_record.h"

// A valid record must survive a write and a second read unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kestrel::SettingsRecord record;
  if (kestrel::ParseSettings(bytes, &record) != kestrel::SettingsParseResult::kValid) return 0;
  const std::string written = kestrel::SerializeSettings(record);
  if (written != bytes.substr(0, kestrel::kSettingsFileSize)) std::abort();
  return 0;
}
