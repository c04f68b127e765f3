#include "sandbox/win/src/broker/dispatch/filesystem_actions.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/config/filesystem_policy.h"

extern "C" {
NTSTATUS NTAPI NtQueryAttributesFile(POBJECT_ATTRIBUTES attributes, void* information);
NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes, void* information);
}

namespace sandbox {
namespace {

using base::win::ScopedHandle;

constexpr ULONG kFileAttributeTagInformation = 35;
constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG_PTR kFileCreated = 2;

// Object attributes that borrow NAME; a pipe name gets an anonymous,
// dynamic, effective-only quality of service so that the server on the other
// end cannot act as the broker.
class NtName {
 public:
  NtName(const std::wstring& name, uint32_t flags) {
    unicode_.Buffer = const_cast<wchar_t*>(name.c_str());
    unicode_.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    unicode_.MaximumLength = unicode_.Length;
    InitializeObjectAttributes(&attributes_, &unicode_, flags, nullptr, nullptr);
    if (IsPipeName(name)) {
      qos_.Length = sizeof(qos_);
      qos_.ImpersonationLevel = SecurityAnonymous;
      qos_.ContextTrackingMode = SECURITY_DYNAMIC_TRACKING;
      qos_.EffectiveOnly = TRUE;
      attributes_.SecurityQualityOfService = &qos_;
    }
  }
  NtName(const NtName&) = delete;
  NtName& operator=(const NtName&) = delete;
  OBJECT_ATTRIBUTES* get() { return &attributes_; }

 private:
  UNICODE_STRING unicode_ = {};
  SECURITY_QUALITY_OF_SERVICE qos_ = {};
  OBJECT_ATTRIBUTES attributes_ = {};
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(sizeof(SECURITY_QUALITY_OF_SERVICE) == 12);

bool IsReparsePoint(HANDLE file) {
  struct {
    ULONG attributes;
    ULONG reparse_tag;
  } tag = {};
  IO_STATUS_BLOCK io = {};
  if (!NT_SUCCESS(::NtQueryInformationFile(
          file, &io, &tag, sizeof(tag),
          static_cast<FILE_INFORMATION_CLASS>(kFileAttributeTagInformation)))) {
    return false;
  }
  return (tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<std::wstring> FinalNtName(HANDLE file) {
  std::vector<wchar_t> path(MAX_PATH);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < path.size()) return NtNameOfFinalPath(std::wstring_view(path.data(), length));
    path.resize(length + 1);
  }
  return std::nullopt;
}

// Whether the object behind FILE, opened without following a reparse point,
// may go to the child: no reparse point itself, and a final name that ALLOWED
// accepts (a link on the way in would change it).
bool IsOpenedObjectAllowed(HANDLE file, const FinalNameCheck& allowed) {
  if (IsReparsePoint(file)) return false;
  const std::optional<std::wstring> final_name = FinalNtName(file);
  return final_name && allowed(*final_name);
}

// What the system says the handle was opened with.
bool HandleGrants(HANDLE handle, ACCESS_MASK access) {
  PUBLIC_OBJECT_BASIC_INFORMATION basic = {};
  ULONG returned = 0;
  return NT_SUCCESS(
             ::NtQueryObject(handle, ObjectBasicInformation, &basic, sizeof(basic), &returned)) &&
         (basic.GrantedAccess & access) == access;
}

void DeleteOnClose(HANDLE file) {
  BOOLEAN delete_file = TRUE;
  IO_STATUS_BLOCK io = {};
  ::NtSetInformationFile(file, &io, &delete_file, sizeof(delete_file),
                         static_cast<FILE_INFORMATION_CLASS>(kFileDispositionInformation));
}

}  // namespace

FileCreateResult CreateFileForChild(HANDLE child, const FileCreateRequest& request,
                                    const FinalNameCheck& allowed) {
  FileCreateResult result;
  NtName name(request.name, request.object_attributes);
  const bool pipe = IsPipeName(request.name);
  // Pipes have no reparse points and no volume path to check.
  const uint32_t options = pipe ? request.options : request.options | FILE_OPEN_REPARSE_POINT;
  // A file this call may create must be removable again if it is refused;
  // the child still gets only the access it asked for.
  const bool may_create = !pipe && request.disposition != kFileOpenDisposition &&
                          request.disposition != kFileOverwriteDisposition;
  const bool extra_delete = may_create && !(request.desired_access & (DELETE | MAXIMUM_ALLOWED));
  HANDLE raw = nullptr;
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = ::NtCreateFile(
      &raw, request.desired_access | (extra_delete ? DELETE : 0), name.get(), &io, nullptr,
      request.file_attributes, request.share_access, request.disposition, options, nullptr, 0);
  result.status = static_cast<uint32_t>(status);
  result.information = io.Information;
  if (!NT_SUCCESS(status)) return result;
  ScopedHandle file(raw);
  if (!pipe && !IsOpenedObjectAllowed(file.get(), allowed)) {
    if (io.Information == kFileCreated) DeleteOnClose(file.get());
    result.status = kStatusAccessDenied;
    result.information = 0;
    return result;
  }
  HANDLE in_child = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), file.Take(), child, &in_child,
                         extra_delete ? request.desired_access : 0, FALSE,
                         DUPLICATE_CLOSE_SOURCE | (extra_delete ? 0 : DUPLICATE_SAME_ACCESS))) {
    result.status = kStatusAccessDenied;
    return result;
  }
  result.child_handle = reinterpret_cast<uintptr_t>(in_child);
  return result;
}

uint32_t QueryAttributesForChild(const std::wstring& name, uint32_t object_attributes, bool full,
                                 const FinalNameCheck& allowed, uint8_t* out) {
  NtName nt_name(name, object_attributes);
  FILE_NETWORK_OPEN_INFORMATION network = {};
  FILE_BASIC_INFORMATION basic = {};
  static_assert(sizeof(network) == kNetworkOpenInformationSize);
  static_assert(sizeof(basic) == kBasicInformationSize);
  void* const information = full ? static_cast<void*>(&network) : static_cast<void*>(&basic);
  const size_t size = full ? sizeof(network) : sizeof(basic);
  // The trailing padding stays as the child sent it, as the direct call
  // leaves it.
  const size_t filled =
      full ? offsetof(FILE_NETWORK_OPEN_INFORMATION, FileAttributes) + sizeof(ULONG)
           : offsetof(FILE_BASIC_INFORMATION, FileAttributes) + sizeof(ULONG);
  NTSTATUS status;
  if (IsPipeName(name)) {
    status = full ? ::NtQueryFullAttributesFile(nt_name.get(), information)
                  : ::NtQueryAttributesFile(nt_name.get(), information);
  } else {
    // By name the query would follow links; the opened object is what the
    // rules judge, and what is described.
    HANDLE raw = nullptr;
    IO_STATUS_BLOCK io = {};
    status =
        ::NtCreateFile(&raw, FILE_READ_ATTRIBUTES | SYNCHRONIZE, nt_name.get(), &io, nullptr, 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpenDisposition,
                       FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return static_cast<uint32_t>(status);
    ScopedHandle file(raw);
    if (!IsOpenedObjectAllowed(file.get(), allowed)) return kStatusAccessDenied;
    status = ::NtQueryInformationFile(file.get(), &io, information, static_cast<ULONG>(size),
                                      full ? FileNetworkOpenInformation : FileBasicInformation);
  }
  if (NT_SUCCESS(status)) std::memcpy(out, information, filled);
  return static_cast<uint32_t>(status);
}

uint32_t RenameForChild(HANDLE child, uint64_t child_file, const uint8_t* info, uint32_t length,
                        const std::wstring& target, const FinalNameCheck& source_allowed,
                        const FinalNameCheck& allowed, uint64_t io_status[2]) {
  HANDLE raw = nullptr;
  if (!::DuplicateHandle(child, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(child_file)),
                         ::GetCurrentProcess(), &raw, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return kStatusAccessDenied;
  }
  ScopedHandle file(raw);
  // The file moves only when the child could delete it: its handle was
  // opened for that (Windows asks this of the handle, Wine does not) and
  // the name it has now is one the rules let the child delete.
  if (!HandleGrants(file.get(), DELETE)) return kStatusAccessDenied;
  const std::optional<std::wstring> source = FinalNtName(file.get());
  if (!source || !source_allowed(*source)) return kStatusAccessDenied;

  std::wstring parent, leaf;
  if (!SplitLastComponent(target, &parent, &leaf)) return kStatusAccessDenied;
  // The rename goes into the directory that was checked, by handle, so that
  // a link on the way cannot move the file anywhere else.
  NtName parent_name(parent, OBJ_CASE_INSENSITIVE);
  HANDLE raw_directory = nullptr;
  IO_STATUS_BLOCK io = {};
  const NTSTATUS opened = ::NtCreateFile(
      &raw_directory, FILE_TRAVERSE | SYNCHRONIZE, parent_name.get(), &io, nullptr, 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpenDisposition,
      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(opened)) return static_cast<uint32_t>(opened);
  ScopedHandle directory(raw_directory);
  std::optional<std::wstring> final_parent = FinalNtName(directory.get());
  if (!final_parent) return kStatusAccessDenied;
  if (final_parent->back() != L'\\') final_parent->push_back(L'\\');
  if (!allowed(*final_parent + leaf)) return kStatusAccessDenied;

  // The child's flags, then this directory and the last name, aligned.
  const uint32_t leaf_length = static_cast<uint32_t>(leaf.size() * sizeof(wchar_t));
  const size_t record_length = kRenameNameOffset + leaf_length;
  std::vector<uint64_t> record((record_length + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(record.data());
  std::memcpy(bytes, info, std::min<size_t>(length, kRenameRootOffset));
  const uint64_t root = reinterpret_cast<uintptr_t>(directory.get());
  std::memcpy(bytes + kRenameRootOffset, &root, sizeof(root));
  std::memcpy(bytes + kRenameNameLengthOffset, &leaf_length, sizeof(leaf_length));
  std::memcpy(bytes + kRenameNameOffset, leaf.data(), leaf_length);
  io = {};
  const NTSTATUS status =
      ::NtSetInformationFile(file.get(), &io, record.data(), static_cast<ULONG>(record_length),
                             static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformationClass));
  io_status[0] = static_cast<uint64_t>(static_cast<uint32_t>(io.Status));
  io_status[1] = io.Information;
  return static_cast<uint32_t>(status);
}

}  // namespace sandbox
