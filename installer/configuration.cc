/*
 * Collects the stub's settings at start: the cleanup choice from the registry, then the arguments,
 * which are screened for refused switches only once the split has worked.
 */
#include "installer/configuration.h"

#include <shellapi.h>

namespace installer {

// registry_text.h restates these values without windows.h; a mismatch stops the build here.
static_assert(kRegistrySuccess == ERROR_SUCCESS && kRegistryString == REG_SZ);

namespace {

// "0" (and nothing longer) keeps the files; anything else, or no value, deletes.
bool ReadKeepFilesSetting() {
  ScopedRegKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kCleanupKeyPath, 0, KEY_QUERY_VALUE, key.Receive()) !=
      ERROR_SUCCESS) {
    return false;
  }
  // Room for one character and its NUL, so "00" is refused as text and the files are deleted.
  wchar_t value[2] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  const LSTATUS status = ::RegQueryValueExW(key.get(), kCleanupValueName, nullptr, &type,
                                            reinterpret_cast<BYTE*>(value), &size);
  if (!ReadRegistryText(status, type, size, value, 2)) return false;
  return value[0] == L'0';
}

}  // namespace

bool Configuration::Initialize(const wchar_t* command_line) {
  should_delete_extracted_files_ = !ReadKeepFilesSetting();
  // Only the pointer is kept: the caller's text must outlive this object.
  command_line_ = command_line;
  *arguments_.Receive() = ::CommandLineToArgvW(command_line, &argument_count_);
  if (!arguments_.get()) return false;
  has_invalid_switch_ = HasInvalidSwitch(argument_count_, arguments_.get());
  return true;
}

}  // namespace installer
