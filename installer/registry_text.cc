/*
 * Turns a registry query's result into terminated text in place, writing at most one character.
 */
#include "installer/registry_text.h"

namespace installer {

bool ReadRegistryText(long status, unsigned long type, unsigned long data_bytes, wchar_t* buffer,
                      size_t capacity) {
  if (status != kRegistrySuccess || type != kRegistryString) return false;
  if (data_bytes <= 1) {
    buffer[0] = L'\0';
    return true;
  }
  // Drops an odd last byte: 3 bytes make one character. The capacity check must precede the
  // indexing below.
  const size_t characters = data_bytes / sizeof(wchar_t);
  if (characters == 0 || characters > capacity) return false;
  if (buffer[characters - 1] == L'\0') return true;
  if (characters < capacity) {
    buffer[characters] = L'\0';
    return true;
  }
  return false;
}

}  // namespace installer
