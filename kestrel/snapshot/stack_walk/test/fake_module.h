// A module of a dump for the walker's tests, and a provider that hands out
// hand-built images for chosen modules.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_TEST_FAKE_MODULE_H_
#define KESTREL_SNAPSHOT_STACK_WALK_TEST_FAKE_MODULE_H_

#include <map>
#include <memory>
#include <string>

#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/stack_walk/stack_walker.h"

namespace kestrel::test {

// Name, address range and timestamp are fixed at construction; the other getters give constant or
// empty answers.
class FakeModule final : public ModuleSnapshot {
 public:
  FakeModule(std::string name, uint64_t address, uint64_t size, time_t timestamp = 0)
      : name_(std::move(name)), address_(address), size_(size), timestamp_(timestamp) {}
  std::string Name() const override { return name_; }
  uint64_t Address() const override { return address_; }
  uint64_t Size() const override { return size_; }
  time_t Timestamp() const override { return timestamp_; }
  // Writes nothing, so the caller's four values keep whatever they held before the call.
  void FileVersion(uint16_t*, uint16_t*, uint16_t*, uint16_t*) const override {}
  void SourceVersion(uint16_t*, uint16_t*, uint16_t*, uint16_t*) const override {}
  ModuleType GetModuleType() const override { return kModuleTypeSharedLibrary; }
  // Only the age is written; the UUID stays as the caller passed it.
  void UUIDAndAge(UUID*, uint32_t* age) const override { *age = 0; }
  std::string DebugFileName() const override { return {}; }
  std::vector<uint8_t> BuildID() const override { return {}; }
  std::vector<std::string> AnnotationsVector() const override { return {}; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override { return {}; }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return {}; }
  std::set<AddressRange> ExtraMemoryRanges() const override { return {}; }
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override { return {}; }

 private:
  std::string name_;
  uint64_t address_, size_;
  time_t timestamp_;
};

// Images are keyed by the module object's address, not its name, so a lookup must pass the very
// object given to Add. This class owns the images, and a pointer from ImageFor is good until the
// provider goes away or Add replaces that module's image.
class FakeImages final : public ModuleImageProvider {
 public:
  // False when `file` is not an image the reader takes.
  bool Add(const ModuleSnapshot* module, const std::string& file) {
    // Parsing comes before the map is touched, so a refused file leaves an image added earlier for
    // the module in place.
    auto image = PeImage::Read(std::make_unique<ImageBytes>(file));
    if (!image) return false;
    images_[module] = std::move(image);
    return true;
  }
  const PeImage* ImageFor(const ModuleSnapshot& module) override {
    // Uses find because operator[] would insert a null entry for an unknown module; null tells the
    // caller there is no image.
    auto it = images_.find(&module);
    return it == images_.end() ? nullptr : it->second.get();
  }

 private:
  std::map<const ModuleSnapshot*, std::unique_ptr<PeImage>> images_;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_STACK_WALK_TEST_FAKE_MODULE_H_
