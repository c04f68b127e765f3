/*
 * Reads the fixed version information of a file on disk through the Windows version API, leaving
 * the output untouched on failure.
 */
#include <windows.h>

#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/snapshot/win/pe_image_reader.h"

namespace kestrel {

bool GetModuleVersionAndType(const std::wstring& path, VS_FIXEDFILEINFO* info) {
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (size == 0) {
    // Saved before logging, which could change the thread's last error. A file that simply has no
    // version resource fails without a warning.
    const DWORD error = ::GetLastError();
    if (error != ERROR_RESOURCE_TYPE_NOT_FOUND) {
      PLOG_WITH(WARNING, error) << "GetFileVersionInfoSize: " << base::WideToUTF8(path);
    }
    return false;
  }
  std::vector<uint8_t> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) {
    PLOG(WARNING) << "GetFileVersionInfo: " << base::WideToUTF8(path);
    return false;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  // The root block is the fixed part. The pointer leads into data, so the struct is copied out
  // before data is freed.
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
      !fixed || fixed_size < sizeof(*fixed)) {
    PLOG(WARNING) << "VerQueryValue";
    return false;
  }
  *info = *fixed;
  info->dwFileFlags &= info->dwFileFlagsMask;
  return true;
}

}  // namespace kestrel
