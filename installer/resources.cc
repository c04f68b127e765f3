/*
 * Finds the archive and the setup program among the stub's own resources and puts a runnable setup
 * file into the work directory. UnpackBinaryResources enumerates three resource types in turn; a
 * callback hands each usable name and its data to one shared ResourceCollector, whose error()
 * reports a refused resource. FinishType has to follow each type before the next begins, because
 * it ties what was found to that type. Writing starts only when both payloads are known, and a
 * cabinet is then expanded and deleted.
 */
#include "installer/resources.h"

#include "installer/cabinet.h"
#include "installer/cabinet_header.h"
#include "installer/delete_with_retry.h"
#include "installer/exit_codes.h"
#include "installer/scoped_handle.h"

namespace installer {

namespace {

constexpr wchar_t kArchivePrefix[] = L"strata";
constexpr wchar_t kSetupPrefix[] = L"setup";

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// PARAM carries the collector. FALSE ends this type only: the caller's loop goes on to the next
// type unless the collector holds an error.
BOOL CALLBACK OnResourceName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  // Numbered resources and unreadable ones end this type's enumeration quietly.
  if (IS_INTRESOURCE(name)) return FALSE;
  auto* collector = reinterpret_cast<ResourceCollector*>(param);
  if (!collector->CheckName(name)) return FALSE;
  HRSRC resource = ::FindResourceW(module, name, type);
  if (!resource) return FALSE;
  const DWORD size = ::SizeofResource(module, resource);
  // An empty resource is not loaded and so counts as missing. The locked pointer refers to the
  // loaded image and needs no release.
  HGLOBAL loaded = size ? ::LoadResource(module, resource) : nullptr;
  const void* data = loaded ? ::LockResource(loaded) : nullptr;
  if (!data) return FALSE;
  return collector->Collect(name, data, size);
}

}  // namespace

bool StartsWithAsciiNoCase(const wchar_t* name, const wchar_t* prefix) {
  // A name shorter than the prefix fails at its own terminator: with "SETU" and "setup" the fifth
  // comparison is NUL against "p", so nothing past the name is read.
  for (; *prefix; ++name, ++prefix) {
    if (AsciiLower(*name) != AsciiLower(*prefix)) return false;
  }
  return true;
}

bool IsPlainResourceName(const wchar_t* name) {
  if (!*name) return false;
  const wchar_t* c = name;
  for (; *c; ++c) {
    const bool allowed = (*c >= L'A' && *c <= L'Z') || (*c >= L'a' && *c <= L'z') ||
                         (*c >= L'0' && *c <= L'9') || *c == L'.' || *c == L'_';
    if (!allowed) return false;
  }
  // The empty name was refused above, so there is a last character to look at.
  return c[-1] != L'.';
}

// An error sticks: after one failure even a plain name is refused.
bool ResourceCollector::CheckName(const wchar_t* name) {
  if (!IsPlainResourceName(name)) error_ = ERROR_INVALID_NAME;
  return error_ == ERROR_SUCCESS;
}

bool ResourceCollector::Collect(const wchar_t* name, const void* data, DWORD size) {
  if (!CheckName(name)) return false;
  if (StartsWithAsciiNoCase(name, kArchivePrefix)) {
    // An accepted archive name starts with the prefix and cannot be empty, so a non-empty one
    // marks the archive as found, in this type or an earlier one.
    if (!archive_name_.empty()) {
      error_ = ERROR_TOO_MANY_NAMES;  // A second archive.
    } else if (!archive_name_.Assign(name)) {
      error_ = ERROR_FILENAME_EXCED_RANGE;
    }
  } else if (StartsWithAsciiNoCase(name, kSetupPrefix)) {
    if (setup_data_) {
      error_ = ERROR_TOO_MANY_NAMES;
    } else if (!setup_name_.Assign(name)) {
      error_ = ERROR_FILENAME_EXCED_RANGE;
    } else {
      setup_data_ = data;
      setup_size_ = size;
    }
  } else {
    error_ = ERROR_INVALID_DATA;
  }
  return error_ == ERROR_SUCCESS;
}

// With the archive in B7 and setup in BL, the first call records B7 for the archive, the second BL
// for setup, and the third changes nothing.
void ResourceCollector::FinishType(const wchar_t* type) {
  if (archive_type_.empty() && !archive_name_.empty()) archive_type_.Assign(type);
  if (setup_type_.empty() && setup_data_) setup_type_.Assign(type);
}

bool WriteResourceToFile(const void* data, DWORD size, const wchar_t* path) {
  // DELETE access lets the failure path below remove the file through this same handle.
  ScopedHandle file(::CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!file.is_valid()) return false;
  const BYTE* next = static_cast<const BYTE*>(data);
  for (DWORD left = size; left > 0;) {
    const DWORD piece = left < kMaxWritePiece ? left : kMaxWritePiece;
    DWORD written = 0;
    if (!::WriteFile(file.Get(), next, piece, &written, nullptr) || written != piece) {
      // Saved before the cleanup calls can change it; a short write that left no error becomes
      // ERROR_WRITE_FAULT.
      const DWORD error = written != piece && ::GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT
                                                                                : ::GetLastError();
      FILE_DISPOSITION_INFO disposition = {};
      disposition.DeleteFile = TRUE;
      ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition,
                                   sizeof(disposition));
      // The marked file goes away once its handle is closed. Closing before SetLastError leaves
      // the destructor nothing to do that could change the error.
      file.Close();
      ::SetLastError(error);
      return false;
    }
    next += piece;
    left -= piece;
  }
  return file.Close();
}

int UnpackBinaryResources(const wchar_t* work_dir, UnpackedResources* out) {
  out->setup_path.clear();
  out->archive_name.clear();
  out->archive_type.clear();

  ResourceCollector collector;
  static constexpr const wchar_t* kSearchOrder[] = {kArchiveType, kCompressedType,
                                                    kUncompressedType};
  for (const wchar_t* type : kSearchOrder) {
    // A type with no resources fails to enumerate; that is no error here.
    ::EnumResourceNamesW(nullptr, type, OnResourceName, reinterpret_cast<LONG_PTR>(&collector));
    if (collector.error() == ERROR_INVALID_NAME) return kUnsafeResourceName;
    if (collector.error() != ERROR_SUCCESS) {
      // The archive's type is recorded only after its enumeration, so two archives in one type
      // give the archive code, while a second one in a later type gives the setup code.
      return collector.archive_type().empty() ? kArchiveResourceMissing : kSetupResourceMissing;
    }
    collector.FinishType(type);
  }
  if (collector.archive_name().empty()) return kArchiveResourceMissing;
  if (!collector.setup_data()) return kSetupResourceMissing;

  const bool compressed = wcscmp(collector.setup_type().get(), kCompressedType) == 0;
  // Checked before anything is written: the cabinet library trusts the header.
  if (compressed && !IsWellFormedCabinet(collector.setup_data(), collector.setup_size())) {
    return kSetupResourceMissing;
  }
  // Setup found in the archive type is neither compressed nor uncompressed here: it is written as
  // is, but under its own resource name.
  const bool uncompressed = wcscmp(collector.setup_type().get(), kUncompressedType) == 0;
  PathString setup_path;
  if (!setup_path.Assign(work_dir) ||
      !setup_path.Append(uncompressed ? kSetupFileName : collector.setup_name().get())) {
    return kPathTooLong;
  }
  // Filled in before the write, so that the caller knows the path even when writing fails.
  out->setup_path = setup_path;
  out->archive_name = collector.archive_name();
  out->archive_type = collector.archive_type();
  if (!WriteResourceToFile(collector.setup_data(), collector.setup_size(), setup_path.get())) {
    return kCannotWriteSetup;
  }
  if (!compressed) return kSuccess;

  PathString destination;
  if (!destination.Assign(work_dir) || !destination.Append(kSetupFileName)) return kPathTooLong;
  // The result is kept so that the cabinet is deleted whether or not expanding worked.
  const bool expanded = Expand(setup_path.get(), destination.get(), nullptr);
  DeleteWithRetry(setup_path.get());
  out->setup_path = destination;
  return expanded ? kSuccess : kSetupResourceMissing;
}

}  // namespace installer
