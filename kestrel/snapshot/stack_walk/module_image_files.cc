#include "kestrel/snapshot/stack_walk/module_image_files.h"

#include <cstdio>
#include <string>

#include "base/strings/string_util.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {

namespace {

// Reads only what the walk asks for: images carry large debug sections.
class DiskImageFile final : public ImageFile {
 public:
  bool Open(const std::filesystem::path& path) {
    path_ = path;
    if (!file_.Open(path)) return false;
    const FileOffset end = file_.Seek(0, SEEK_END);
    size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    return end > 0;
  }
  uint64_t Size() const override { return size_; }
  const std::filesystem::path& path() const { return path_; }
  bool ReadAt(uint64_t offset, size_t size, void* data) override {
    return file_.SeekSet(static_cast<FileOffset>(offset)) && file_.ReadExactly(data, size);
  }

 private:
  FileReader file_;
  std::filesystem::path path_;
  uint64_t size_ = 0;
};

// A stripped image's debug file lies beside it or in a ".debug" folder beside it.
void FindDebugFileBeside(PeImage* image, const std::filesystem::path& image_path) {
  const std::optional<PeImage::DebugLink> link = image->GnuDebugLink();
  if (!link) return;
  const std::filesystem::path folder = image_path.parent_path();
  const std::filesystem::path name(base::UTF8ToWide(link->file_name));
  image->SetDebugFileCandidates([folder, name] {
    std::vector<std::unique_ptr<ImageFile>> files;
    for (const std::filesystem::path& path : {folder / name, folder / L".debug" / name}) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(path, error)) continue;
      auto file = std::make_unique<DiskImageFile>();
      if (file->Open(path)) files.push_back(std::move(file));
    }
    return files;
  });
}

}  // namespace

ModuleImageFiles::ModuleImageFiles(std::vector<std::filesystem::path> search_path)
    : search_path_(std::move(search_path)) {}
ModuleImageFiles::~ModuleImageFiles() = default;

const PeImage* ModuleImageFiles::ImageFor(const ModuleSnapshot& module) {
  auto it = images_.find(&module);
  if (it == images_.end()) it = images_.emplace(&module, Find(module)).first;
  return it->second.image.get();
}

std::optional<SourceLine> ModuleImageFiles::SourceLineFor(const ModuleSnapshot& module,
                                                          uint32_t rva) {
  auto it = images_.find(&module);
  if (it == images_.end() || !it->second.image) return std::nullopt;
  Found& found = it->second;
  if (!found.lines_read) {
    found.lines_read = true;
    // Asking for a name takes the debug file, if the image has one that matches.
    found.image->FindSymbol(rva);
    const ImageFile* debug_file = found.image->DebugFile();
    found.lines = SourceLines::Open(
        debug_file ? static_cast<const DiskImageFile*>(debug_file)->path() : found.path);
  }
  if (!found.lines) return std::nullopt;
  return found.lines->Find(found.image->ImageBase() + rva);
}

ModuleImageFiles::Found ModuleImageFiles::Find(const ModuleSnapshot& module) const {
  const std::string name = module.Name();
  if (name.empty()) return {};
  const std::filesystem::path recorded(base::UTF8ToWide(name));
  std::vector<std::filesystem::path> candidates;
  // A network or device path from a dump would have us reach wherever the
  // dump says; only local paths are opened.
  if (name.rfind("\\\\", 0) != 0 && name.rfind("//", 0) != 0) candidates.push_back(recorded);
  // The dump's path is the crashed machine's; only its last part is ours to search.
  const size_t slash = name.find_last_of("\\/");
  const std::wstring file_name =
      base::UTF8ToWide(slash == std::string::npos ? name : name.substr(slash + 1));
  for (const std::filesystem::path& folder : search_path_) candidates.push_back(folder / file_name);
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    auto file = std::make_unique<DiskImageFile>();
    if (!file->Open(candidate)) continue;
    std::unique_ptr<PeImage> image = PeImage::Read(std::move(file));
    if (image && image->SizeOfImage() == module.Size() &&
        image->TimeDateStamp() == static_cast<uint32_t>(module.Timestamp())) {
      FindDebugFileBeside(image.get(), candidate);
      Found found;
      found.image = std::move(image);
      found.path = candidate;
      return found;
    }
  }
  return {};
}

}  // namespace kestrel
