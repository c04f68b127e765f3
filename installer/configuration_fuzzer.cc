#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "installer/invalid_switch.h"
#include "installer/registry_text.h"
#include "testing/fuzzing/fuzz_input.h"

// The stub's start: the first 12 bytes are a registry query's status, type
// and data size over a two-character buffer (the next 4 bytes), then come the
// NUL-separated UTF-16 arguments. The refused-switch check ignores letter
// case and the program; reading the value never runs past its buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteReader reader(data, size);
  uint32_t fields[3] = {};
  for (uint32_t& field : fields) {
    for (int i = 0; i < 4; ++i) field |= static_cast<uint32_t>(reader.Byte()) << (8 * i);
  }
  const std::wstring value = fuzzing::Utf16Units(reader.Bytes(4)) + std::wstring(2, L'\0');
  wchar_t buffer[2] = {value[0], value[1]};
  if (installer::ReadRegistryText(static_cast<int32_t>(fields[0]), fields[1], fields[2], buffer,
                                  2) &&
      buffer[0] != L'\0' && buffer[1] != L'\0') {
    std::abort();
  }

  const std::wstring units = fuzzing::Utf16Units(reader.Rest());
  std::vector<std::wstring> arguments(1);
  for (wchar_t c : units) {
    if (c == L'\0') {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(c);
    }
  }
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
  const int count = static_cast<int>(pointers.size());
  const bool refused = installer::HasInvalidSwitch(count, pointers.data());

  std::vector<std::wstring> flipped = arguments;
  for (std::wstring& argument : flipped) {
    for (wchar_t& c : argument) {
      if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) c ^= 0x20;
    }
  }
  std::vector<const wchar_t*> flipped_pointers;
  for (const std::wstring& argument : flipped) flipped_pointers.push_back(argument.c_str());
  if (installer::HasInvalidSwitch(count, flipped_pointers.data()) != refused) std::abort();
  // The program alone is never checked.
  if (installer::HasInvalidSwitch(1, pointers.data())) std::abort();
  return 0;
}
