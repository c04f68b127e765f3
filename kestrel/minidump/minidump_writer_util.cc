/*
 * Fits wide integers, times and UTF-8 text into narrower minidump fields and logs a warning for
 * input that does not fit or convert; AssignUTF8ToUTF16 converts through UTF8ToUTF16Logged first,
 * then measures the result in UTF-16 units.
 */
#include "kestrel/minidump/minidump_writer_util.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {

void AssignTimeT(uint32_t* destination, time_t source) {
  // A failed check only logs: 0x100000001 is still stored, as 1.
  if (static_cast<int64_t>(source) < 0 || static_cast<uint64_t>(source) > 0xFFFFFFFFu) {
    LOG(WARNING) << "timestamp " << static_cast<int64_t>(source) << " out of range";
  }
  *destination = static_cast<uint32_t>(source);
}

uint32_t ClampToUint32(uint64_t value) {
  if (value > 0xFFFFFFFFu) {
    LOG(WARNING) << "value " << value << " out of range";
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

std::u16string UTF8ToUTF16Logged(std::string_view text) {
  std::wstring wide = base::UTF8ToWide(text);
  if (base::WideToUTF8(wide) != text) {
    LOG(WARNING) << "string " << text << " cannot be converted to UTF-16 losslessly";
  }
  // The cast below reads wchar_t storage as char16_t, so a platform with a 4-byte wchar_t must
  // fail to build here.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

void AssignUTF8ToUTF16(char16_t* destination, size_t capacity, std::string_view source) {
  std::u16string units = UTF8ToUTF16Logged(source);
  size_t count = units.size();
  // Equality counts as too long because the NUL needs a slot: 8 units into capacity 8 keep 7.
  if (count >= capacity) {
    LOG(WARNING) << "string " << source << " UTF-16 length " << count
                 << " will be truncated to UTF-16 length " << capacity - 1;
    count = capacity - 1;
  }
  memcpy(destination, units.data(), count * sizeof(char16_t));
  destination[count] = 0;
}

}  // namespace kestrel
