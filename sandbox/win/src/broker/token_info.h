// Reading and writing token information in the sizes the system asks for.
#ifndef SANDBOX_WIN_SRC_BROKER_TOKEN_INFO_H_
#define SANDBOX_WIN_SRC_BROKER_TOKEN_INFO_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sandbox {

// The bytes of CLASS for TOKEN; nullopt with the last error set on failure.
std::optional<std::vector<uint8_t>> GetTokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS info_class);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_TOKEN_INFO_H_
