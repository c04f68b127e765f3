/*
 * Extracts the first file of a cabinet by driving the system's FDI library through callbacks.
 * Expand loads the library, splits the path into UTF-8 parts and runs the copy, during which FDI
 * does its file access through Open, Read, Write, Seek and Close. OnNotify passes the start of a
 * file to OnCopyFile and its end to OnFileWritten. They share a CopyContext on Expand's stack,
 * whose succeeded flag decides whether the destination is flushed or deleted.
 */
#include "installer/cabinet.h"

#include <fcntl.h>
#include <fdi.h>

#include "installer/fixed_string.h"
#include "installer/scoped_handle.h"

namespace installer {

namespace {

using FdiCreateFunction = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD, PFNWRITE, PFNCLOSE,
                                            PFNSEEK, int, PERF);
using FdiCopyFunction = BOOL(DIAMONDAPI*)(HFDI, char*, char*, int, PFNFDINOTIFY, PFNFDIDECRYPT,
                                          void*);
using FdiDestroyFunction = BOOL(DIAMONDAPI*)(HFDI);

struct CabinetLibrary {
  FdiCreateFunction create = nullptr;
  FdiCopyFunction copy = nullptr;
  FdiDestroyFunction destroy = nullptr;
};

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// UTF-8 needs at most three bytes for one UTF-16 unit of a path.
constexpr int kMaxUtf8Path = kMaxPath * 3;

// Loaded once and kept for the life of the process.
const CabinetLibrary* LoadCabinetLibrary() {
  static CabinetLibrary library;
  // Set only once all three functions are found, so a failed attempt is repeated on the next call.
  static bool loaded = false;
  if (loaded) return &library;
  static constexpr const wchar_t* kCandidates[] = {
      L"%WINDIR%\\system32\\cabinet.dll",
      L"%SYSTEMROOT%\\system32\\cabinet.dll",
      L"C:\\Windows\\system32\\cabinet.dll",
  };
  HMODULE module = nullptr;
  for (const wchar_t* candidate : kCandidates) {
    PathString path;
    const DWORD length =
        ::ExpandEnvironmentStringsW(candidate, path.data(), static_cast<DWORD>(path.capacity()));
    // The returned length counts the NUL; a value above the capacity means the path did not fit.
    if (length == 0 || length > path.capacity()) continue;
    module = ::LoadLibraryExW(path.get(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module) break;
  }
  if (!module) return nullptr;
  library.create = reinterpret_cast<FdiCreateFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module, "FDICreate")));
  library.destroy = reinterpret_cast<FdiDestroyFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module, "FDIDestroy")));
  library.copy = reinterpret_cast<FdiCopyFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module, "FDICopy")));
  if (!library.create || !library.destroy || !library.copy) return nullptr;
  loaded = true;
  return &library;
}

HANDLE ToHandle(INT_PTR file) { return reinterpret_cast<HANDLE>(file); }

// The FN macros of fdi.h supply the signatures and parameter names of these callbacks, such as cb,
// pv and hf.
FNALLOC(Allocate) { return ::HeapAlloc(::GetProcessHeap(), 0, cb); }

FNFREE(Free) { ::HeapFree(::GetProcessHeap(), 0, pv); }

// FDI passes the directory and name joined into one UTF-8 string. Invalid UTF-8, or a path that
// does not fit in kMaxPath units with its NUL, fails with -1.
FNOPEN(Open) {
  wchar_t path[kMaxPath];
  if (!::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszFile, -1, path, kMaxPath)) {
    return -1;
  }
  // _O_RDONLY is 0 and cannot be tested as a bit, so reading is the default and the write modes
  // override it.
  DWORD access = GENERIC_READ;
  if ((oflag & _O_RDWR) == _O_RDWR) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (oflag & _O_WRONLY) {
    access = GENERIC_WRITE;
  }
  const DWORD disposition = (oflag & _O_CREAT) ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE file = ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<INT_PTR>(file);
}

FNREAD(Read) {
  DWORD read = 0;
  return ::ReadFile(ToHandle(hf), pv, cb, &read, nullptr) ? read : static_cast<UINT>(-1);
}

FNWRITE(Write) {
  DWORD written = 0;
  return ::WriteFile(ToHandle(hf), pv, cb, &written, nullptr) ? written : static_cast<UINT>(-1);
}

FNCLOSE(Close) { return ScopedHandle(ToHandle(hf)).Close() ? 0 : -1; }

FNSEEK(Seek) {
  // SEEK_SET, SEEK_CUR and SEEK_END equal FILE_BEGIN, FILE_CURRENT and FILE_END, so seektype
  // passes straight through.
  const DWORD position = ::SetFilePointer(ToHandle(hf), dist, nullptr, seektype);
  return position == INVALID_SET_FILE_POINTER ? -1 : static_cast<__LONG32>(position);
}

// State shared by the notices of one FDICopy call. A valid destination means a file was started,
// and succeeded means it was also completed; either one makes OnCopyFile refuse further files.
struct CopyContext {
  const wchar_t* destination_path;
  ScopedHandle destination;
  ExpandedFileInfo info;
  LONG expected_size = 0;
  bool succeeded = false;
};

INT_PTR OnCopyFile(CopyContext* context, PFDINOTIFICATION notification) {
  // The first file is the setup program; refuse all later ones. Answering at
  // the file-closed notice instead is not enough: Wine's FDI then carries on.
  if (context->succeeded || context->destination.is_valid()) return -1;
  // DELETE access lets Expand remove a failed file through this same handle.
  context->destination.Set(::CreateFileW(context->destination_path, GENERIC_WRITE | DELETE,
                                         FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!context->destination.is_valid()) return -1;
  // In this notice cb is the uncompressed size the cabinet declares, kept for the check when the
  // file is closed.
  context->expected_size = notification->cb;
  // The library closes its own copy; ours stays open to flush or delete it.
  HANDLE duplicate = nullptr;
  // If this fails, destination stays valid and Expand deletes the empty file.
  if (!::DuplicateHandle(::GetCurrentProcess(), context->destination.Get(), ::GetCurrentProcess(),
                         &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  return reinterpret_cast<INT_PTR>(duplicate);
}

INT_PTR OnFileWritten(CopyContext* context, PFDINOTIFICATION notification) {
  // FDI leaves closing this handle to the close notice, so it is owned here.
  ScopedHandle file(ToHandle(notification->hf));
  // Wine's FDI reports a file of a truncated cabinet as complete; a short
  // setup program must not run.
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.Get(), &size) || size.QuadPart != context->expected_size) {
    file.Close();
    return TRUE;  // The handle is closed either way; later files are refused.
  }
  FILE_BASIC_INFO basic = {};
  // A zero time in FILE_BASIC_INFO means no change, so a cabinet date that cannot be converted
  // leaves the file's own creation time.
  if (CabinetTimeToFileTime(notification->date, notification->time, &context->info.creation_time)) {
    basic.CreationTime.LowPart = context->info.creation_time.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(context->info.creation_time.dwHighDateTime);
  }
  context->info.attributes = CabinetAttributesToFileAttributes(notification->attribs);
  // Zero attributes would likewise mean no change; FILE_ATTRIBUTE_NORMAL is what clears them.
  basic.FileAttributes =
      context->info.attributes ? context->info.attributes : FILE_ATTRIBUTE_NORMAL;
  ::SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof(basic));
  // Success is recorded only after the close, so a failing close still leads Expand to delete the
  // file.
  if (!file.Close()) return FALSE;
  context->succeeded = true;
  return TRUE;
}

FNFDINOTIFY(OnNotify) {
  CopyContext* context = static_cast<CopyContext*>(pfdin->pv);
  switch (fdint) {
    case fdintCABINET_INFO:
    case fdintENUMERATE:
      return 0;
    case fdintCOPY_FILE:
      return OnCopyFile(context, pfdin);
    case fdintCLOSE_FILE_INFO:
      return OnFileWritten(context, pfdin);
    default:  // A file continued in another cabinet, or a notice we do not know.
      return -1;
  }
}

// Splits PATH at its last backslash into the directory (with the backslash)
// and the file name, both in UTF-8.
bool SplitCabinetPath(const wchar_t* path, char (&directory)[kMaxUtf8Path],
                      char (&name)[kMaxUtf8Path]) {
  const wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash) return false;
  const int directory_length = static_cast<int>(slash - path + 1);
  // With an explicit length the conversion writes no NUL, so one byte is held back and the
  // terminator is added by hand.
  const int written = ::WideCharToMultiByte(CP_UTF8, 0, path, directory_length, directory,
                                            kMaxUtf8Path - 1, nullptr, nullptr);
  if (written <= 0) return false;
  directory[written] = '\0';
  return ::WideCharToMultiByte(CP_UTF8, 0, slash + 1, -1, name, kMaxUtf8Path, nullptr, nullptr) > 0;
}

}  // namespace

bool CabinetTimeToFileTime(USHORT dos_date, USHORT dos_time, FILETIME* utc) {
  FILETIME local;
  return ::DosDateTimeToFileTime(dos_date, dos_time, &local) &&
         ::LocalFileTimeToFileTime(&local, utc);
}

// Bits outside the kept set are dropped: the mask is 0x27, so 0x61 becomes 0x21, read-only and
// archive.
DWORD CabinetAttributesToFileAttributes(USHORT cabinet_attributes) {
  return cabinet_attributes & kKeptAttributes;
}

bool Expand(const wchar_t* cabinet_path, const wchar_t* destination, ExpandedFileInfo* info) {
  const CabinetLibrary* library = LoadCabinetLibrary();
  if (!library) return false;
  char directory[kMaxUtf8Path];
  char name[kMaxUtf8Path];
  if (!SplitCabinetPath(cabinet_path, directory, name)) return false;

  CopyContext context;
  context.destination_path = destination;
  ERF error = {};
  HFDI fdi = library->create(Allocate, Free, Open, Read, Write, Close, Seek, cpuUNKNOWN, &error);
  if (!fdi) return false;
  // FDICopy reports the refusal of a second file as a failure; whether the
  // first file was written is what counts.
  library->copy(fdi, name, directory, 0, OnNotify, nullptr, &context);
  library->destroy(fdi);

  if (context.succeeded) {
    ::FlushFileBuffers(context.destination.Get());
    if (info) *info = context.info;
  } else if (context.destination.is_valid()) {
    // This only marks the file; it disappears when its last handle closes, so the Close below must
    // follow.
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(context.destination.Get(), FileDispositionInfo, &disposition,
                                 sizeof(disposition));
  }
  context.destination.Close();
  return context.succeeded;
}

}  // namespace installer
