// What the two outside-library stand-ins share: steering by environment
// variables and an append-only trace file.
#ifndef TESTING_STANDIN_SUPPORT_H_
#define TESTING_STANDIN_SUPPORT_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/win/scoped_handle.h"

namespace standin {

// The variable's value, or empty when unset or longer than 1023 characters.
inline std::wstring Env(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

// Appends LINE and a newline to the file named by the variable LOG_VARIABLE.
inline void AppendTraceLine(const wchar_t* log_variable, const std::string& line) {
  const std::wstring path = Env(log_variable);
  if (path.empty()) return;
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Lower-case hexadecimal digits of SIZE bytes, for trace and record lines.
inline std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

}  // namespace standin

#endif  // TESTING_STANDIN_SUPPORT_H_
