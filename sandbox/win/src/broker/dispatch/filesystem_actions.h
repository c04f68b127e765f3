// The file system calls the broker makes for a child once its request has
// passed the rules; handles go to the child, closed in the broker.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_FILESYSTEM_ACTIONS_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_FILESYSTEM_ACTIONS_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace sandbox {

struct FileCreateRequest {
  std::wstring name;
  uint32_t object_attributes = 0;
  uint32_t desired_access = 0;
  uint32_t file_attributes = 0;
  uint32_t share_access = 0;
  uint32_t disposition = 0;
  uint32_t options = 0;
};

struct FileCreateResult {
  uint32_t status = 0;
  uint64_t child_handle = 0;
  uint64_t information = 0;
};

// Answers whether the name the opened object really has is allowed too.
using FinalNameCheck = std::function<bool(const std::wstring& nt_name)>;

// Creates or opens the file and hands it to CHILD. A reparse point is never
// opened through: the open takes the reparse point itself and is refused,
// and the object's final name must pass ALLOWED (a directory junction on
// the way in would change it); a refused object is closed (and removed when
// this call created it) and answered STATUS_ACCESS_DENIED.
FileCreateResult CreateFileForChild(HANDLE child, const FileCreateRequest& request,
                                    const FinalNameCheck& allowed);

// What NtQueryAttributesFile / NtQueryFullAttributesFile give for NAME, into
// OUT (40 resp. 56 bytes, not necessarily aligned; left alone on failure).
// Except for a pipe the object is opened without following a reparse point,
// refused as CreateFileForChild refuses it, and described by handle.
uint32_t QueryAttributesForChild(const std::wstring& name, uint32_t object_attributes, bool full,
                                 const FinalNameCheck& allowed, uint8_t* out);

// Renames the child's file CHILD_FILE to TARGET (the name in the accepted
// rename record INFO) with the child's flags. The child's handle must have
// been opened with DELETE and the file's own final name must pass
// SOURCE_ALLOWED. The target's directory is opened first and the target
// under that directory's final name must pass ALLOWED; the rename then names
// that directory by handle.
uint32_t RenameForChild(HANDLE child, uint64_t child_file, const uint8_t* info, uint32_t length,
                        const std::wstring& target, const FinalNameCheck& source_allowed,
                        const FinalNameCheck& allowed, uint64_t io_status[2]);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_FILESYSTEM_ACTIONS_H_
