// Finds a dump's module images on disk: at the path the dump names, else by
// file name in each folder of a search path. A file is taken only when its
// size of image and time stamp are the dump's, so that a rebuilt or updated
// module never lends its unwind data or names to the wrong code. A stripped
// image's names come from its separate debug file (GNU debug link) beside it,
// source lines from the DWARF of whichever of the two carries it.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_MODULE_IMAGE_FILES_H_
#define KESTREL_SNAPSHOT_STACK_WALK_MODULE_IMAGE_FILES_H_

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "kestrel/snapshot/stack_walk/stack_walker.h"

namespace kestrel {

class ModuleImageFiles final : public ModuleImageProvider {
 public:
  explicit ModuleImageFiles(std::vector<std::filesystem::path> search_path = {});
  ModuleImageFiles(const ModuleImageFiles&) = delete;
  ModuleImageFiles& operator=(const ModuleImageFiles&) = delete;
  ~ModuleImageFiles() override;

  const PeImage* ImageFor(const ModuleSnapshot& module) override;
  std::optional<SourceLine> SourceLineFor(const ModuleSnapshot& module, uint32_t rva) override;

 private:
  struct Found {
    std::unique_ptr<PeImage> image;  // null: no matching file
    std::filesystem::path path;
    bool lines_read = false;
    std::unique_ptr<SourceLines> lines;
  };
  Found Find(const ModuleSnapshot& module) const;

  std::vector<std::filesystem::path> search_path_;
  std::map<const ModuleSnapshot*, Found> images_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_STACK_WALK_MODULE_IMAGE_FILES_H_
