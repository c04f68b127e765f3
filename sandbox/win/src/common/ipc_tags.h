// Service numbers of the brokered calls. The values are part of the compiled
// policy format, of the IPC requests and of the diagnostics.
#ifndef SANDBOX_WIN_SRC_COMMON_IPC_TAGS_H_
#define SANDBOX_WIN_SRC_COMMON_IPC_TAGS_H_

#include <cstddef>
#include <cstdint>

namespace sandbox {

enum class IpcTag : uint32_t {
  kUnused = 0,
  kPing1 = 1,
  kPing2 = 2,
  kNtCreateFile = 3,
  kNtOpenFile = 4,
  kNtQueryAttributesFile = 5,
  kNtQueryFullAttributesFile = 6,
  kNtSetInfoRename = 7,
  kNtOpenThread = 8,
  kNtOpenProcessTokenEx = 9,
  kGdiDllInitialize = 10,
  kGetStockObject = 11,
  kRegisterClassW = 12,
  kCreateThread = 13,
  kNtCreateSection = 14,
};

constexpr size_t kMaxServiceCount = 15;

// "NtCreateFile" and so on; null for values outside the table.
const char* IpcTagName(IpcTag tag);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_IPC_TAGS_H_
