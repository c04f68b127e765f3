// A persistent memory segment in a file mapped read-write.
#ifndef BASE_METRICS_FILE_PERSISTENT_MEMORY_ALLOCATOR_WIN_H_
#define BASE_METRICS_FILE_PERSISTENT_MEMORY_ALLOCATOR_WIN_H_

#include <windows.h>

#include <filesystem>
#include <memory>

#include "base/metrics/persistent_memory_allocator.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_mapped_view.h"

namespace base {

// A file, its mapping and one read-write view of all of it.
class MemoryMappedFile {
 public:
  enum class Opened { kFailed, kCreated, kExisting };

  MemoryMappedFile() = default;
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

  // Opens PATH (creating it at SIZE bytes when missing or empty) and maps it
  // at its length.
  Opened Open(const std::filesystem::path& path, size_t size);

  void* data() const { return view_.Get(); }
  size_t length() const { return length_; }
  bool Flush(size_t length);

 private:
  win::ScopedHandle file_;
  win::ScopedHandle mapping_;
  // After the mapping, so that it goes first.
  win::ScopedMappedView view_;
  size_t length_ = 0;
};

class FilePersistentMemoryAllocator : public PersistentMemoryAllocator {
 public:
  // FILE must be mapped and acceptable (IsMemoryAcceptable).
  FilePersistentMemoryAllocator(std::unique_ptr<MemoryMappedFile> file, size_t size, uint64_t id,
                                std::string_view name);
  ~FilePersistentMemoryAllocator() override;

  void FlushPartial(size_t length, bool sync) override;

 private:
  std::unique_ptr<MemoryMappedFile> file_;
};

}  // namespace base

#endif  // BASE_METRICS_FILE_PERSISTENT_MEMORY_ALLOCATOR_WIN_H_
