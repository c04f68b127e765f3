#include "sandbox/win/src/broker/token_info.h"

namespace sandbox {

std::optional<std::vector<uint8_t>> GetTokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS info_class) {
  DWORD size = 0;
  if (!::GetTokenInformation(token, info_class, nullptr, 0, &size) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  // Pointers inside the data need the buffer aligned like a pointer.
  std::vector<uint8_t> buffer(size + sizeof(void*));
  if (!::GetTokenInformation(token, info_class, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &size)) {
    return std::nullopt;
  }
  buffer.resize(size);
  return buffer;
}

}  // namespace sandbox
