#include "base/win/module_path.h"

namespace base::win {
namespace {

// The longest path the system can name (UNICODE_STRING counts bytes in 16 bits).
constexpr DWORD kLongestPath = 32768;

}  // namespace

std::wstring GetModulePath(HMODULE module) {
  std::wstring path;
  for (DWORD room = MAX_PATH + 1;; room *= 2) {
    if (room > kLongestPath) room = kLongestPath;
    path.resize(room);
    const DWORD length = ::GetModuleFileNameW(module, path.data(), room);
    if (length == 0) return std::wstring();
    // A length that fills the buffer means the path was cut short.
    if (length < room) {
      path.resize(length);
      return path;
    }
    if (room == kLongestPath) {
      ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return std::wstring();
    }
  }
}

}  // namespace base::win
