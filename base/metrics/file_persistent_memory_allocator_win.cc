/*
 * Backs the global histogram segment with a mapped file, so that its contents can outlive the
 * process. CreateWithActiveFileInDir renames the last active file and passes the active path to
 * CreateWithFile, which maps it, checks the memory and hands the mapping to an allocator that owns
 * it from then on. When mapping or the check fails, a file made by this call is deleted again,
 * while one that existed before stays.
 */
#include "base/metrics/file_persistent_memory_allocator_win.h"

#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"

namespace base {

namespace {

size_t SystemPageSize() {
  SYSTEM_INFO info = {};
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace

// kCreated and kExisting tell whether the file was new, not that mapping worked, so a caller must
// test data() for null. When sizing or mapping a new file fails, the result is still kCreated,
// which lets CreateWithFile delete it.
MemoryMappedFile::Opened MemoryMappedFile::Open(const std::filesystem::path& path, size_t size) {
  // Shared for deletion only: the file may be rotated away (deleted or
  // renamed) while it is in use.
  file_.Set(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.is_valid()) {
    PLOG(ERROR) << "CreateFile";
    return Opened::kFailed;
  }
  // OPEN_ALWAYS succeeds either way and leaves ERROR_ALREADY_EXISTS for a file that was there, so
  // this must be read before another call replaces the last error.
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  LARGE_INTEGER file_size = {};
  if (!::GetFileSizeEx(file_.Get(), &file_size)) {
    PLOG(ERROR) << "GetFileSizeEx";
    return Opened::kFailed;
  }
  if (file_size.QuadPart == 0) {
    LARGE_INTEGER end = {};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(file_.Get(), end, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file_.Get())) {
      PLOG(ERROR) << "SetEndOfFile";
      return created ? Opened::kCreated : Opened::kFailed;
    }
    file_size = end;
  }
  // A view bigger than the address space can describe is refused by the
  // acceptance check later; do not map it at all.
  if (static_cast<uint64_t>(file_size.QuadPart) > PersistentMemoryAllocator::kSegmentMaxSize) {
    LOG(ERROR) << "Metrics file is too large to map";
    return created ? Opened::kCreated : Opened::kExisting;
  }
  // Zero for both size halves means the file's current length, and Windows refuses to map an empty
  // file; hence the extension above.
  mapping_.Set(::CreateFileMappingW(file_.Get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
  if (!mapping_.is_valid()) {
    PLOG(ERROR) << "CreateFileMapping";
    return created ? Opened::kCreated : Opened::kExisting;
  }
  view_.Set(::MapViewOfFile(mapping_.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!view_.is_valid()) {
    PLOG(ERROR) << "MapViewOfFile";
    return created ? Opened::kCreated : Opened::kExisting;
  }
  length_ = static_cast<size_t>(file_size.QuadPart);
  return created ? Opened::kCreated : Opened::kExisting;
}

bool MemoryMappedFile::Flush(size_t length) {
  if (!view_.is_valid()) return false;
  if (!::FlushViewOfFile(view_.Get(), std::min(length, length_))) {
    PLOG(ERROR) << "FlushViewOfFile";
    return false;
  }
  return true;
}

// The base constructor can read file->data() because bases are initialized before members, so
// file_ has not taken the pointer yet.
FilePersistentMemoryAllocator::FilePersistentMemoryAllocator(std::unique_ptr<MemoryMappedFile> file,
                                                             size_t size, uint64_t id,
                                                             std::string_view name)
    : PersistentMemoryAllocator(Memory{file->data(), MEM_FILE}, size, 0, id, name, kReadWrite,
                                SystemPageSize()),
      file_(std::move(file)) {}

FilePersistentMemoryAllocator::~FilePersistentMemoryAllocator() = default;

void FilePersistentMemoryAllocator::FlushPartial(size_t length, bool) {
  // The flush itself is synchronous; a blocking scope has no meaning here.
  file_->Flush(length);
}

bool GlobalHistogramAllocator::CreateWithFile(const std::filesystem::path& path, size_t size,
                                              uint64_t id, std::string_view name) {
  auto file = std::make_unique<MemoryMappedFile>();
  const MemoryMappedFile::Opened opened = file->Open(path, size);
  if (opened == MemoryMappedFile::Opened::kFailed) return false;
  if (file->data() == nullptr ||
      !PersistentMemoryAllocator::IsMemoryAcceptable(file->data(), file->length(), 0, false)) {
    const bool created = opened == MemoryMappedFile::Opened::kCreated;
    file.reset();  // unmapped and closed before a delete can succeed
    if (created && !::DeleteFileW(path.c_str())) PLOG(ERROR) << "DeleteFile";
    return false;
  }
  // Read before the move empties file. The allocator gets this length, not the requested size, as
  // an existing file may differ from it.
  const size_t length = file->length();
  Set(std::make_unique<GlobalHistogramAllocator>(
      std::make_unique<FilePersistentMemoryAllocator>(std::move(file), length, id, name)));
  return true;
}

bool GlobalHistogramAllocator::CreateWithActiveFileInDir(const std::filesystem::path& dir,
                                                         size_t size, uint64_t id,
                                                         std::string_view name) {
  std::filesystem::path previous, active, spare;
  ConstructFilePaths(dir, name, &previous, &active, &spare);
  // If there is no active file to move, the previous one is deleted instead, so that an older file
  // does not linger under that name.
  if (!::MoveFileExW(active.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(previous.c_str());
  }
  if (::GetFileAttributesW(active.c_str()) != INVALID_FILE_ATTRIBUTES) {
    LOG(ERROR) << "The active metrics file could not be moved aside";
    return false;
  }
  // Without a spare, or if this rename fails, CreateWithFile creates the active file itself.
  if (::GetFileAttributesW(spare.c_str()) != INVALID_FILE_ATTRIBUTES) {
    ::MoveFileExW(spare.c_str(), active.c_str(), 0);
  }
  return CreateWithFile(active, size, id, name);
}

}  // namespace base
