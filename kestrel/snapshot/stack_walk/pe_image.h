// A 64-bit PE image read from its file: what a stack walk needs of it (the
// sections, the unwind tables, the code bytes) and what names its functions
// (the export table and the COFF symbol table, its own or its separate debug
// file's). Every offset and count comes from a file we do not trust and is
// checked before use; no OS calls.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_PE_IMAGE_H_
#define KESTREL_SNAPSHOT_STACK_WALK_PE_IMAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// Where an image's bytes come from: a file on disk, or bytes in memory.
class ImageFile {
 public:
  virtual ~ImageFile() = default;
  virtual uint64_t Size() const = 0;
  // False unless all `size` bytes at `offset` were read.
  virtual bool ReadAt(uint64_t offset, size_t size, void* data) = 0;
};

class ImageBytes final : public ImageFile {
 public:
  explicit ImageBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, size_t size, void* data) override;

 private:
  std::string bytes_;
};

// One entry of the exception directory: a function's range and its unwind data.
struct RuntimeFunction {
  uint32_t begin;
  uint32_t end;
  uint32_t unwind_info;
};

class PeImage {
 public:
  struct Section {
    std::string name;
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_offset;
    uint32_t raw_size;
    bool executable;
  };
  struct Symbol {
    uint32_t rva;
    std::string name;
  };
  // A GNU debug link: the bare file name of the image's separate debug file
  // and the CRC-32 of that file's contents.
  struct DebugLink {
    std::string file_name;
    uint32_t crc32;
  };
  // Every file that may be the separate debug file, in the order to try them.
  using DebugFileCandidates = std::function<std::vector<std::unique_ptr<ImageFile>>()>;

  // Reads the headers, the exception directory and the symbols of the image
  // in `file`, which the image owns from then on. Null for anything that is
  // not a well-formed 64-bit PE image.
  static std::unique_ptr<PeImage> Read(std::unique_ptr<ImageFile> file);

  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;
  ~PeImage();

  uint32_t SizeOfImage() const { return size_of_image_; }
  uint32_t TimeDateStamp() const { return time_date_stamp_; }
  uint32_t CheckSum() const { return check_sum_; }
  // Where the image was linked to load: the addresses its DWARF names.
  uint64_t ImageBase() const { return image_base_; }
  const std::vector<Section>& Sections() const { return sections_; }

  // The bytes at [rva, rva + size) as the loader maps them (zero past a
  // section's file data); false when any of them lies outside every section
  // and the headers.
  bool ReadRva(uint32_t rva, size_t size, void* data) const;
  bool IsExecutable(uint32_t rva) const;
  // The exception-directory entry whose range holds `rva`; entries out of
  // order or outside the image are dropped when the image is read.
  std::optional<RuntimeFunction> FindRuntimeFunction(uint32_t rva) const;
  // The named function at or before `rva` in the same section (exports and
  // COFF symbols), or null.
  const Symbol* FindSymbol(uint32_t rva) const;

  // The image's .gnu_debuglink, when it has one whose name is a plain file name.
  std::optional<DebugLink> GnuDebugLink() const;
  // An image without COFF symbols of its own (a stripped one) takes them from
  // the first candidate whose contents match its debug link's CRC. The
  // candidates are opened when a name is first asked for.
  void SetDebugFileCandidates(DebugFileCandidates candidates);
  // The candidate taken, once a name was asked for; null when none was.
  const ImageFile* DebugFile() const { return debug_file_ ? debug_file_->file_.get() : nullptr; }

 private:
  explicit PeImage(std::unique_ptr<ImageFile> file);
  bool ReadHeaders();
  void ReadRuntimeFunctions(uint32_t rva, uint32_t size);
  void ReadExports(uint32_t rva, uint32_t size);
  // The COFF symbols of `source`: this image or its separate debug file.
  void ReadCoffSymbols(const PeImage& source);
  std::unique_ptr<PeImage> OpenDebugFile() const;
  bool ReadFile(uint64_t offset, size_t size, void* data) const;
  const Section* SectionFor(uint32_t rva) const;
  // The first part of a function split into chained entries.
  RuntimeFunction ChainRoot(RuntimeFunction function) const;

  std::unique_ptr<ImageFile> file_;
  uint64_t file_size_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t time_date_stamp_ = 0;
  uint32_t check_sum_ = 0;
  uint64_t image_base_ = 0;
  std::vector<Section> sections_;
  std::vector<RuntimeFunction> runtime_functions_;  // sorted, not overlapping
  struct Location {
    uint32_t rva;  // or file offset, for the COFF symbols
    uint32_t size;
  };
  void ReadSymbols() const;
  // False, and nothing added, once the names read add up to more than the
  // files they come from can honestly hold.
  bool AddSymbol(uint32_t rva, const std::string& name);
  Location exports_ = {};
  Location coff_symbols_ = {};          // offset and count
  std::vector<uint32_t> section_rvas_;  // in header order
  DebugFileCandidates debug_file_candidates_;
  std::unique_ptr<PeImage> debug_file_;
  mutable bool symbols_read_ = false;
  std::vector<Symbol> symbols_;  // sorted by rva, once read
  uint64_t name_budget_ = 0;     // bytes of names still to be read
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_STACK_WALK_PE_IMAGE_H_
