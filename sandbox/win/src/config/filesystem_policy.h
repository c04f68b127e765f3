// The broker's checks of a child's file request, before any file system
// call: option masks, names, the rename record and the rule check. No OS
// calls here, so every check runs in a plain test or a fuzzer.
#ifndef SANDBOX_WIN_SRC_CONFIG_FILESYSTEM_POLICY_H_
#define SANDBOX_WIN_SRC_CONFIG_FILESYSTEM_POLICY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/win/src/common/ipc_tags.h"

namespace sandbox {

class ConfigBase;

// The reserved high byte and open-by-file-id: a child never gets these.
constexpr uint32_t kRefusedFileOptions = 0xFF002000;
constexpr uint32_t kFileOpenDisposition = 1;       // FILE_OPEN
constexpr uint32_t kFileOverwriteDisposition = 4;  // FILE_OVERWRITE
constexpr uint32_t kStatusAccessDenied = 0xC0000022;

// Sizes of the records the query calls fill.
constexpr size_t kBasicInformationSize = 40;        // FILE_BASIC_INFORMATION
constexpr size_t kNetworkOpenInformationSize = 56;  // FILE_NETWORK_OPEN_INFORMATION
constexpr size_t kIoStatusBlockSize = 16;

constexpr uint32_t kFileRenameInformationClass = 10;
// FILE_RENAME_INFORMATION on x64: flags (8 with padding), root directory (8),
// name length (4), name.
constexpr size_t kRenameRootOffset = 8;
constexpr size_t kRenameNameLengthOffset = 16;
constexpr size_t kRenameNameOffset = 20;

inline bool AreFileOptionsAllowed(uint32_t options) { return (options & kRefusedFileOptions) == 0; }

// False for a name the broker must not open whatever the rules say: an
// embedded NUL (the rules would see less than the file system) or a ".."
// component (the rules would see a different directory).
bool IsBrokerableName(std::wstring_view name);

// Under \??\pipe\ (ASCII letters in any case).
bool IsPipeName(std::wstring_view name);

// The open-only rule parameter: 1 when the request can only open an
// existing object.
inline uint32_t OpenOnlyFlag(IpcTag tag, uint32_t disposition) {
  return tag == IpcTag::kNtCreateFile && disposition != kFileOpenDisposition ? 0 : 1;
}

// Whether the child's rules send this request to the broker (a brokerable
// name whose rules end in askBroker). ACCESS is 0 for queries and renames.
bool FileRuleAllows(const ConfigBase& config, IpcTag tag, std::wstring_view name, uint32_t access,
                    uint32_t open_only);

// The target name of an acceptable rename record, else nothing: class 10,
// LENGTH equal to the buffer's size and above 23, no root directory, a name
// of 8 to 65535 bytes (even) inside the record that starts with \??\.
std::optional<std::wstring> RenameTargetName(const uint8_t* info, size_t buffer_size,
                                             uint32_t length, uint32_t info_class);

// "\??\c:\dir\new.txt" as "\??\c:\dir" and "new.txt"; false when either part
// would be empty.
bool SplitLastComponent(std::wstring_view name, std::wstring* parent, std::wstring* leaf);

// "\\?\C:\dir\file" (a final path with a drive) as "\??\C:\dir\file", and
// "\\?\UNC\server\share\file" as "\??\UNC\server\share\file"; nothing for any
// other form.
std::optional<std::wstring> NtNameOfFinalPath(std::wstring_view final_path);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_FILESYSTEM_POLICY_H_
