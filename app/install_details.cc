/*
 * Reads single fields out of a raw record by byte offset and keeps one process-wide instance.
 * SetForProcess must run once before Get; a second call, or Get without it, is fatal.
 */
#include "app/install_details.h"

#include <cstdint>
#include <cstring>

#include "base/logging.h"

namespace app {
namespace {

constexpr size_t kModeOffset = 16;
constexpr size_t kChannelOffset = 24;
constexpr size_t kChannelLengthOffset = 32;
constexpr size_t kExtendedStableOffset = 73;
// Counted from the mode object that the record points to, not from the record, so it may equal
// kChannelOffset.
constexpr size_t kModeSuffixOffset = 24;

const InstallDetails* g_install_details = nullptr;

// Copying the bytes avoids alignment and aliasing assumptions about the raw record.
template <typename T>
T ReadAt(const unsigned char* base, size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof(value));
  return value;
}

}  // namespace

void InstallDetails::SetForProcess(const void* payload) {
  CHECK(payload);
  CHECK(!g_install_details);
  g_install_details = new InstallDetails(payload);
}

const InstallDetails& InstallDetails::Get() {
  CHECK(g_install_details);
  return *g_install_details;
}

bool InstallDetails::IsSet() { return g_install_details != nullptr; }

std::wstring_view InstallDetails::install_suffix() const {
  const auto* mode = ReadAt<const unsigned char*>(payload_, kModeOffset);
  CHECK(mode);
  const auto* suffix = ReadAt<const wchar_t*>(mode, kModeSuffixOffset);
  CHECK(suffix);
  return suffix;
}

std::wstring_view InstallDetails::channel() const {
  const auto* text = ReadAt<const wchar_t*>(payload_, kChannelOffset);
  const auto length = ReadAt<size_t>(payload_, kChannelLengthOffset);
  // A null pointer gives an empty channel whatever the length field holds.
  return text ? std::wstring_view(text, length) : std::wstring_view();
}

bool InstallDetails::is_extended_stable_channel() const {
  return ReadAt<uint8_t>(payload_, kExtendedStableOffset) == 1;
}

}  // namespace app
