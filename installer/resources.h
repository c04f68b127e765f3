// The payloads in the stub's own resources: the browser archive (passed on to
// setup by name and type, never read here) and the setup program.
#ifndef INSTALLER_RESOURCES_H_
#define INSTALLER_RESOURCES_H_

#include <windows.h>

#include "installer/fixed_string.h"

namespace installer {

inline constexpr wchar_t kArchiveType[] = L"B7";       // Also holds an as-is setup.
inline constexpr wchar_t kCompressedType[] = L"BL";    // Setup as a cabinet.
inline constexpr wchar_t kUncompressedType[] = L"BN";  // Setup as is.
inline constexpr wchar_t kSetupFileName[] = L"setup.exe";
inline constexpr DWORD kMaxWritePiece = 8 * 1024 * 1024;

// True when NAME starts with PREFIX (ASCII letters compared without case).
bool StartsWithAsciiNoCase(const wchar_t* name, const wchar_t* prefix);

// Resource names become file names in the work directory and text on setup's
// command line, and whoever can edit one stub can shape them: only ASCII
// letters, digits, "." and "_" are taken, and no final "." (which Windows
// drops). Nothing else can leave the directory or end a quoted switch.
bool IsPlainResourceName(const wchar_t* name);

// Gathers the archive's name and the setup resource while the resources of
// one type after another are enumerated.
class ResourceCollector {
 public:
  // Refuses a name that is not plain (error() becomes ERROR_INVALID_NAME);
  // done before the resource is even looked up.
  bool CheckName(const wchar_t* name);

  // Takes one named resource; false (with error() set) stops the search.
  bool Collect(const wchar_t* name, const void* data, DWORD size);

  // Called after each type's enumeration: remembers the type in which the
  // archive and the setup program were first found.
  void FinishType(const wchar_t* type);

  DWORD error() const { return error_; }
  const PathString& archive_name() const { return archive_name_; }
  const ResourceTypeString& archive_type() const { return archive_type_; }
  const PathString& setup_name() const { return setup_name_; }
  const ResourceTypeString& setup_type() const { return setup_type_; }
  const void* setup_data() const { return setup_data_; }
  DWORD setup_size() const { return setup_size_; }

 private:
  PathString archive_name_;
  ResourceTypeString archive_type_;
  PathString setup_name_;
  ResourceTypeString setup_type_;
  const void* setup_data_ = nullptr;
  DWORD setup_size_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// Writes SIZE bytes at DATA to a new file at PATH; a file that cannot be
// written completely is deleted again. False (last error set) on failure.
bool WriteResourceToFile(const void* data, DWORD size, const wchar_t* path);

struct UnpackedResources {
  PathString setup_path;  // The file to run; also what is left to delete.
  PathString archive_name;
  ResourceTypeString archive_type;
};

// Finds the payloads in the stub's resources, writes the setup program into
// WORK_DIR (expanding a cabinet) and returns kSuccess or the exit code.
int UnpackBinaryResources(const wchar_t* work_dir, UnpackedResources* out);

}  // namespace installer

#endif  // INSTALLER_RESOURCES_H_
