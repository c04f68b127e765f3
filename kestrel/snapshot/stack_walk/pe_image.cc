/*
 * Reads 64-bit AMD64 PE images and answers questions by RVA: the bytes there, whether they are
 * code, which runtime function covers them and the nearest name. `Read` parses the headers into a
 * sorted section list, through which the later RVA lookups go, and then loads the function table.
 * Names wait for the first `FindSymbol`, which gathers exports and then COFF symbols, from the
 * image itself or else from a debug file with the right CRC. That step fills members from a const
 * method without a lock, so callers sharing an image between threads must serialise it.
 */
#include "kestrel/snapshot/stack_walk/pe_image.h"

#include <cxxabi.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kestrel {

namespace {

constexpr uint16_t kDosSignature = 0x5A4D;     // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kOptionalHeaderMagic64 = 0x20B;
constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr size_t kDirectoryExport = 0;
constexpr size_t kDirectoryException = 3;
// COFF symbol records and their classes.
constexpr size_t kCoffSymbolSize = 18;
constexpr uint8_t kClassExternal = 2;
constexpr uint8_t kClassStatic = 3;
constexpr uint16_t kTypeFunction = 0x20;
// Far above any real image, low enough that a lying header cannot make us
// allocate without bound.
constexpr uint32_t kMaximumNames = 4 * 1024 * 1024;
// A longer name is cut to this length, not dropped.
constexpr size_t kMaximumName = 1024;
// A linker writes each name once, so an image's names add up to less than
// its file; more means a few strings named over and over, and reading on
// would spend memory in proportion to the repeats. The slack is for names
// that share a tail.
constexpr uint64_t kNameSlack = 64 * 1024;
constexpr char kDebugLinkSection[] = ".gnu_debuglink";
constexpr size_t kMaximumFileName = 255;

#pragma pack(push, 1)
// The packed structs here are filled by copying file bytes straight into them, so field order and
// width must stay those of the format. The size asserts catch a field added or widened, but not
// two fields swapped.
struct FileHeader {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};
static_assert(sizeof(FileHeader) == 20);

struct DataDirectory {
  uint32_t rva;
  uint32_t size;
};

struct OptionalHeader64 {
  uint16_t magic;
  uint8_t linker_version[2];
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t versions[6];
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t check_sum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t stack_and_heap_sizes[4];
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
  // Starts at byte 112; a file's header may end anywhere from there on and so hold fewer than 16.
  DataDirectory directories[16];
};
static_assert(sizeof(OptionalHeader64) == 240);

struct SectionHeader {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t relocations_and_line_numbers[2];
  uint16_t counts[2];
  uint32_t characteristics;
};
static_assert(sizeof(SectionHeader) == 40);

struct CoffSymbol {
  // The eight bytes hold either the name itself, without a NUL when it is eight long, or four zero
  // bytes and an offset into the string table.
  union {
    char short_name[8];
    struct {
      uint32_t zeroes;
      uint32_t offset;
    } long_name;
  } name;
  uint32_t value;
  int16_t section_number;
  uint16_t type;
  uint8_t storage_class;
  uint8_t number_of_aux_symbols;
};
static_assert(sizeof(CoffSymbol) == kCoffSymbolSize);

struct ExportDirectory {
  uint32_t characteristics;
  uint32_t time_date_stamp;
  uint16_t versions[2];
  uint32_t name;
  uint32_t base;
  uint32_t number_of_functions;
  uint32_t number_of_names;
  uint32_t address_of_functions;
  uint32_t address_of_names;
  uint32_t address_of_name_ordinals;
};
static_assert(sizeof(ExportDirectory) == 40);
#pragma pack(pop)

// Only names with the Itanium C++ prefix are tried; others, and those the demangler rejects, come
// back unchanged.
std::string Demangle(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !demangled) return name;
  // The demangler's buffer comes from malloc, so it is copied and then released with `free`, not
  // `delete`.
  std::string out(demangled);
  std::free(demangled);
  return out;
}

// Feeds the running value back in for each piece of at most 1 MiB, which gives the CRC of the
// whole without holding a large debug file in memory. A file of 2.5 MiB takes three reads.
bool ContentsHaveCrc32(ImageFile& file, uint32_t expected) {
  std::vector<uint8_t> chunk(1 << 20);
  uLong crc = ::crc32_z(0, nullptr, 0);
  for (uint64_t at = 0; at < file.Size();) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), file.Size() - at));
    if (!file.ReadAt(at, size, chunk.data())) return false;
    crc = ::crc32_z(crc, chunk.data(), size);
    at += size;
  }
  return static_cast<uint32_t>(crc) == expected;
}

}  // namespace

bool ImageBytes::ReadAt(uint64_t offset, size_t size, void* data) {
  // Compares by subtraction because `offset + size` could wrap. Of 100 bytes, offset 90 leaves 10,
  // so a size of 20 is refused.
  if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
  memcpy(data, bytes_.data() + offset, size);
  return true;
}

PeImage::PeImage(std::unique_ptr<ImageFile> file) : file_(std::move(file)) {}
PeImage::~PeImage() = default;

// Takes the file over even on failure: it is destroyed with the rejected image, so a caller cannot
// try it again.
std::unique_ptr<PeImage> PeImage::Read(std::unique_ptr<ImageFile> file) {
  std::unique_ptr<PeImage> image(new PeImage(std::move(file)));
  if (!image->ReadHeaders()) return nullptr;
  return image;
}

bool PeImage::ReadFile(uint64_t offset, size_t size, void* data) const {
  if (offset > file_size_ || size > file_size_ - offset) return false;
  // An empty vector's `data()` may be null; nothing is passed on to the file for it.
  if (size == 0) return true;
  return file_->ReadAt(offset, size, data);
}

bool PeImage::ReadHeaders() {
  // Set before the first `ReadFile`, which measures each request against it.
  file_size_ = file_->Size();
  uint16_t dos_signature;
  uint32_t pe_offset;
  if (!ReadFile(0, sizeof(dos_signature), &dos_signature) || dos_signature != kDosSignature ||
      !ReadFile(0x3C, sizeof(pe_offset), &pe_offset)) {
    return false;
  }
  uint32_t pe_signature;
  FileHeader header;
  OptionalHeader64 optional = {};
  // The offset is widened before adding, so one near 0xffffffff points past the file and does not
  // wrap to its start. The minimum header size ensures that the fields before the directories are
  // all present.
  if (!ReadFile(pe_offset, sizeof(pe_signature), &pe_signature) || pe_signature != kPeSignature ||
      !ReadFile(uint64_t{pe_offset} + 4, sizeof(header), &header) ||
      header.machine != kMachineAmd64 ||
      header.size_of_optional_header < offsetof(OptionalHeader64, directories)) {
    return false;
  }
  const uint64_t optional_offset = uint64_t{pe_offset} + 4 + sizeof(header);
  // A header longer than the struct is read only in part; the section table is still found by the
  // declared size.
  if (!ReadFile(optional_offset, std::min<size_t>(header.size_of_optional_header, sizeof(optional)),
                &optional) ||
      optional.magic != kOptionalHeaderMagic64) {
    return false;
  }
  size_of_image_ = optional.size_of_image;
  size_of_headers_ = optional.size_of_headers;
  time_date_stamp_ = header.time_date_stamp;
  check_sum_ = optional.check_sum;
  image_base_ = optional.image_base;
  // The smallest of the declared count, 16 and what the header has room for: 128 bytes leave 16
  // after byte 112, so two directories.
  const uint32_t directory_count =
      std::min<uint32_t>({optional.number_of_rva_and_sizes, 16,
                          static_cast<uint32_t>((header.size_of_optional_header -
                                                 offsetof(OptionalHeader64, directories)) /
                                                sizeof(DataDirectory))});
  // Entries beyond the count may have been filled from the file all the same. Cleared, they read
  // as size 0, which the table readers take as absent.
  for (uint32_t i = directory_count; i < 16; ++i) optional.directories[i] = {};

  // The 16-bit count bounds this to 65535 headers of 40 bytes, about 2.6 MB, before the read is
  // checked.
  std::vector<SectionHeader> headers(header.number_of_sections);
  if (!ReadFile(optional_offset + header.size_of_optional_header,
                headers.size() * sizeof(SectionHeader), headers.data())) {
    return false;
  }
  // Names longer than eight bytes ("/123") lie in the COFF string table.
  const uint64_t strings =
      header.pointer_to_symbol_table == 0
          ? 0
          : header.pointer_to_symbol_table + uint64_t{header.number_of_symbols} * kCoffSymbolSize;
  for (const SectionHeader& section : headers) {
    // A section reaching past the image or the file is cut to what lies inside.
    if (section.virtual_address >= size_of_image_) continue;
    Section entry;
    // A name of exactly eight bytes has no NUL.
    entry.name.assign(section.name, strnlen(section.name, sizeof(section.name)));
    if (strings != 0 && entry.name.size() > 1 && entry.name[0] == '/' &&
        entry.name.find_first_not_of("0123456789", 1) == std::string::npos) {
      // The offset counts from the start of the string table, whose first four bytes are its size,
      // so "/4" is the first string.
      const uint64_t at = strings + std::strtoul(entry.name.c_str() + 1, nullptr, 10);
      char name[kMaximumFileName + 1] = {};
      // Shortened near the end of the file. An offset beyond it fails the read and leaves the
      // "/123" form as the name.
      const size_t size = static_cast<size_t>(
          std::min<uint64_t>(kMaximumFileName, at < file_size_ ? file_size_ - at : 0));
      if (ReadFile(at, size, name)) entry.name.assign(name, strnlen(name, size));
    }
    entry.virtual_address = section.virtual_address;
    // The check above keeps this subtraction from wrapping. In an image of 0x5000 bytes, a section
    // at 0x4000 claiming 0x3000 is cut to 0x1000.
    entry.virtual_size = std::min(section.virtual_size, size_of_image_ - section.virtual_address);
    entry.raw_offset = section.pointer_to_raw_data;
    // With its data wholly outside the file, the section stays but reads as zeros.
    entry.raw_size = section.pointer_to_raw_data > file_size_
                         ? 0
                         : static_cast<uint32_t>(std::min<uint64_t>(
                               section.size_of_raw_data, file_size_ - section.pointer_to_raw_data));
    // File data is padded to the file alignment; what exceeds the virtual size is not part of the
    // section.
    entry.raw_size = std::min(entry.raw_size, entry.virtual_size);
    entry.executable = (section.characteristics & (kSectionCode | kSectionExecute)) != 0;
    sections_.push_back(entry);
  }
  // `SectionFor` searches this list by halves, so it must be sorted before anything is read by
  // RVA, the function table below included.
  std::sort(sections_.begin(), sections_.end(), [](const Section& a, const Section& b) {
    return a.virtual_address < b.virtual_address;
  });

  ReadRuntimeFunctions(optional.directories[kDirectoryException].rva,
                       optional.directories[kDirectoryException].size);
  // Names are read when first asked for: most modules a walk touches need none.
  exports_ = {optional.directories[kDirectoryExport].rva,
              optional.directories[kDirectoryExport].size};
  // Here `rva` holds a file offset and `size` a number of records, not bytes.
  coff_symbols_ = {header.pointer_to_symbol_table, header.number_of_symbols};
  // Kept in file order and with the skipped sections, because symbols refer to sections by their
  // place among the headers, not in the sorted list.
  for (const SectionHeader& section : headers) section_rvas_.push_back(section.virtual_address);
  return true;
}

void PeImage::ReadSymbols() const {
  // Set before reading, so a table that cannot be read is not tried again at each lookup.
  symbols_read_ = true;
  auto* self = const_cast<PeImage*>(this);
  // Spent by `AddSymbol`. A file of 1 MiB allows 2 * 1048576 + 65536 = 2162688 bytes of names.
  self->name_budget_ = 2 * file_size_ + kNameSlack;
  self->ReadExports(exports_.rva, exports_.size);
  // The image's own symbols rule out a debug file, which is looked for only when the header
  // declares none. Its names are paid for by its own size.
  if (coff_symbols_.size != 0) {
    self->ReadCoffSymbols(*this);
  } else if ((self->debug_file_ = OpenDebugFile())) {
    self->name_budget_ += 2 * debug_file_->file_size_;
    self->ReadCoffSymbols(*debug_file_);
  }
  // Must be stable: symbols at one address keep the order they were read in, exports first, and
  // `FindSymbol` relies on that.
  std::stable_sort(self->symbols_.begin(), self->symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
}

// Finds the first section starting above `rva` and steps back one. With sections at 0x1000 (size
// 0x200) and 0x3000, 0x1100 lies in the first, while 0x1200 lies in the gap and gives null.
const PeImage::Section* PeImage::SectionFor(uint32_t rva) const {
  auto it =
      std::upper_bound(sections_.begin(), sections_.end(), rva,
                       [](uint32_t value, const Section& s) { return value < s.virtual_address; });
  if (it == sections_.begin()) return nullptr;
  --it;
  if (rva - it->virtual_address >= it->virtual_size) return nullptr;
  return &*it;
}

bool PeImage::ReadRva(uint32_t rva, size_t size, void* data) const {
  if (size == 0) return true;
  // The headers are mapped as they lie in the file, so here the RVA is also the file offset.
  if (uint64_t{rva} + size <= size_of_headers_) return ReadFile(rva, size, data);
  const Section* section = SectionFor(rva);
  if (!section) return false;
  const uint32_t offset = rva - section->virtual_address;
  // A read must end in the section where it starts; it does not run on into the next.
  if (size > section->virtual_size - offset) return false;
  uint8_t* out = static_cast<uint8_t*>(data);
  // Bytes past the raw data are zero, as in a loaded image. With 0x200 raw bytes in a section of
  // 0x300, reading 0x20 at offset 0x1f0 takes 0x10 from the file and zeroes 0x10.
  size_t from_file =
      offset < section->raw_size ? std::min<size_t>(size, section->raw_size - offset) : 0;
  if (from_file && !ReadFile(uint64_t{section->raw_offset} + offset, from_file, out)) return false;
  memset(out + from_file, 0, size - from_file);
  return true;
}

bool PeImage::IsExecutable(uint32_t rva) const {
  const Section* section = SectionFor(rva);
  return section && section->executable;
}

// A table that is missing, oversized or unreadable leaves the list empty and does not reject the
// image.
void PeImage::ReadRuntimeFunctions(uint32_t rva, uint32_t size) {
  const uint32_t count = size / sizeof(RuntimeFunction);
  // Sizes are checked before anything is allocated for them.
  if (count == 0 || count > kMaximumNames || uint64_t{count} * 12 > size_of_image_) return;
  std::vector<RuntimeFunction> entries(count);
  if (!ReadRva(rva, count * sizeof(RuntimeFunction), entries.data())) return;
  // Linkers sort the table; an entry that breaks the order or leaves the
  // image is not trusted, so that lookups stay a binary search.
  for (const RuntimeFunction& entry : entries) {
    if (entry.begin >= entry.end || entry.end > size_of_image_) continue;
    // Measured against the last entry kept, not the last one read: after [0x1000, 0x1100), an
    // entry [0x1080, 0x1200) is dropped, and [0x1100, 0x1180) is still accepted.
    if (!runtime_functions_.empty() && entry.begin < runtime_functions_.back().end) continue;
    runtime_functions_.push_back(entry);
  }
}

std::optional<RuntimeFunction> PeImage::FindRuntimeFunction(uint32_t rva) const {
  auto it = std::upper_bound(
      runtime_functions_.begin(), runtime_functions_.end(), rva,
      [](uint32_t value, const RuntimeFunction& entry) { return value < entry.begin; });
  if (it == runtime_functions_.begin()) return std::nullopt;
  --it;
  // `end` is exclusive. An address between entries has none, as with a leaf function that needs no
  // unwind data.
  if (rva >= it->end) return std::nullopt;
  return *it;
}

void PeImage::ReadExports(uint32_t rva, uint32_t size) {
  ExportDirectory directory;
  if (size < sizeof(directory) || !ReadRva(rva, sizeof(directory), &directory)) return;
  const uint32_t names = directory.number_of_names;
  // Each name takes a 4-byte RVA and a 2-byte ordinal, each function a 4-byte RVA. Tables that
  // could not fit in the image are refused before the vectors are allocated.
  if (names == 0 || names > kMaximumNames || directory.number_of_functions > kMaximumNames ||
      (uint64_t{names} * 6 + uint64_t{directory.number_of_functions} * 4) > size_of_image_) {
    return;
  }
  std::vector<uint32_t> name_rvas(names);
  std::vector<uint16_t> ordinals(names);
  std::vector<uint32_t> functions(directory.number_of_functions);
  if (!ReadRva(directory.address_of_names, names * 4, name_rvas.data()) ||
      !ReadRva(directory.address_of_name_ordinals, names * 2, ordinals.data()) ||
      !ReadRva(directory.address_of_functions, functions.size() * 4, functions.data())) {
    return;
  }
  for (uint32_t i = 0; i < names; ++i) {
    if (ordinals[i] >= functions.size()) continue;
    // The ordinal is used directly as an index, without the directory's `base`. The next test
    // relies on unsigned wrap: a function below `rva` becomes a huge difference, so one comparison
    // covers both ends of the export directory.
    const uint32_t function = functions[ordinals[i]];
    // A forwarder names another module's export, not code here.
    if (function - rva < size) continue;
    if (!IsExecutable(function)) continue;
    std::string name;
    char c;
    // Read byte by byte because the length is unknown; an unreadable byte ends the name and keeps
    // what came before.
    for (uint32_t at = name_rvas[i]; name.size() < kMaximumName && ReadRva(at, 1, &c) && c; ++at) {
      name.push_back(c);
    }
    // A refusal means the budget is spent, so reading stops and the names already added stay.
    if (!name.empty() && !AddSymbol(function, name)) return;
  }
}

bool PeImage::AddSymbol(uint32_t rva, const std::string& name) {
  // The charge is the raw name's length, before demangling.
  if (name.size() > name_budget_) return false;
  name_budget_ -= name.size();
  symbols_.push_back({rva, Demangle(name)});
  return true;
}

// `source` is this image or its debug file. Table, strings and section addresses come from
// `source`, but each resulting RVA is checked against this image's sections, since the lookups are
// made here.
void PeImage::ReadCoffSymbols(const PeImage& source) {
  const uint32_t offset = source.coff_symbols_.rva;
  const uint32_t count = source.coff_symbols_.size;
  const std::vector<uint32_t>& section_rvas = source.section_rvas_;
  const uint64_t file_size = source.file_size_;
  if (offset == 0 || count == 0 || count > kMaximumNames) return;
  const uint64_t table_size = uint64_t{count} * kCoffSymbolSize;
  // Checked before the table is allocated, as the record count comes from the file.
  if (offset > file_size || table_size > file_size - offset) return;
  std::vector<CoffSymbol> table(count);
  if (!source.ReadFile(offset, table_size, table.data())) return;
  // The string table follows the symbols: its size (counting itself), then the names.
  uint32_t strings_size = 0;
  // Left empty when the string table is absent or its size is wrong; long names are then skipped
  // and short ones still count.
  std::vector<char> strings;
  if (source.ReadFile(offset + table_size, sizeof(strings_size), &strings_size) &&
      strings_size > 4 && strings_size <= file_size - offset - table_size) {
    strings.resize(strings_size - 4);
    if (!source.ReadFile(offset + table_size + 4, strings.size(), strings.data())) strings.clear();
  }
  // Auxiliary records take up slots in the table and are not symbols: from symbol 5 with two of
  // them, the next is 8.
  for (uint32_t i = 0; i < count; i += 1 + table[i].number_of_aux_symbols) {
    const CoffSymbol& symbol = table[i];
    // Keeps functions that lie in a section. Numbers of zero or below mark undefined, absolute and
    // debugging symbols, which have no section address to add to.
    if (symbol.type != kTypeFunction ||
        (symbol.storage_class != kClassExternal && symbol.storage_class != kClassStatic) ||
        symbol.section_number <= 0 ||
        static_cast<size_t>(symbol.section_number) > section_rvas.size()) {
      continue;
    }
    std::string name;
    if (symbol.name.long_name.zeroes == 0) {
      const uint32_t at = symbol.name.long_name.offset;
      // Offsets include the 4-byte size that `strings` leaves out, so offset 4 is index 0.
      if (at < 4 || at - 4 >= strings.size()) continue;
      const char* start = strings.data() + (at - 4);
      // Bounded by the end of the table, where the last string may lack its NUL.
      name.assign(start, strnlen(start, std::min(kMaximumName, strings.size() - (at - 4))));
    } else {
      name.assign(symbol.name.short_name, strnlen(symbol.name.short_name, 8));
    }
    if (name.empty()) continue;
    // Section numbers count the section headers from 1 in file order.
    const uint64_t rva = uint64_t{section_rvas[symbol.section_number - 1]} + symbol.value;
    if (rva >= size_of_image_ || !IsExecutable(static_cast<uint32_t>(rva))) continue;
    if (!AddSymbol(static_cast<uint32_t>(rva), name)) return;
  }
}

// Gives the nearest name at or before `rva`, or null when that name belongs to another section or
// function. The pointer refers into `symbols_`, which is filled only once.
const PeImage::Symbol* PeImage::FindSymbol(uint32_t rva) const {
  if (!symbols_read_) ReadSymbols();
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                             [](uint32_t value, const Symbol& s) { return value < s.rva; });
  if (it == symbols_.begin()) return nullptr;
  --it;
  // Exports and symbols can name one address twice; the first one read
  // (the export) stands.
  while (it != symbols_.begin() && std::prev(it)->rva == it->rva) --it;
  if (SectionFor(it->rva) != SectionFor(rva)) return nullptr;
  // The nearest name before an unnamed function is another function's: a
  // name must not lie before the start of the function (its first part,
  // for a function split into chained entries) that holds `rva`.
  auto function = std::upper_bound(
      runtime_functions_.begin(), runtime_functions_.end(), rva,
      [](uint32_t value, const RuntimeFunction& entry) { return value < entry.begin; });
  if (function != runtime_functions_.begin()) {
    --function;
    // Between functions the limit is the end of the previous one. After [0x1000, 0x1100), address
    // 0x1180 may take a name at 0x1140 but not one at 0x1000. Before the first entry there is no
    // limit.
    const uint32_t begin = rva < function->end ? ChainRoot(*function).begin : function->end;
    if (it->rva < begin) return nullptr;
  }
  return &*it;
}

std::optional<PeImage::DebugLink> PeImage::GnuDebugLink() const {
  for (const Section& section : sections_) {
    // At 14 characters this name does not fit a section header, so it matches only if
    // `ReadHeaders` found it in the string table.
    if (section.name != kDebugLinkSection) continue;
    // The name, NUL-terminated and padded to four bytes, then the CRC.
    char bytes[kMaximumFileName + 1 + 3 + 4] = {};
    const size_t size = std::min<size_t>(section.virtual_size, sizeof(bytes));
    if (!ReadRva(section.virtual_address, size, bytes)) return std::nullopt;
    DebugLink link;
    link.file_name.assign(bytes, strnlen(bytes, size));
    // Adds one for the NUL and rounds up to four: "app.debug" has 9 letters, 9 + 4 = 13 rounds
    // down to 12, and the CRC fills bytes 12 to 15. A name without a NUL puts the CRC past `size`
    // and is refused below.
    const size_t crc_at = (link.file_name.size() + 4) & ~size_t{3};
    // Only a file beside the image: a name with a path in it would lead
    // wherever the image says.
    if (link.file_name.empty() || link.file_name == "." || link.file_name == ".." ||
        link.file_name.find_first_of("/\\:") != std::string::npos || crc_at + 4 > size) {
      return std::nullopt;
    }
    memcpy(&link.crc32, bytes + crc_at, 4);
    return link;
  }
  return std::nullopt;
}

// Must be called before the first `FindSymbol`; the symbols are read once, and candidates set
// later are not consulted.
void PeImage::SetDebugFileCandidates(DebugFileCandidates candidates) {
  debug_file_candidates_ = std::move(candidates);
}

std::unique_ptr<PeImage> PeImage::OpenDebugFile() const {
  const std::optional<DebugLink> link = GnuDebugLink();
  if (!link || !debug_file_candidates_) return nullptr;
  // The callback runs only now, so no debug file is opened for an image whose names are never
  // asked for. The first candidate that matches and parses wins.
  for (std::unique_ptr<ImageFile>& candidate : debug_file_candidates_()) {
    // Another build's debug file would name the wrong code. (Its time stamp
    // says nothing: objcopy stamps each file it writes anew.)
    if (!ContentsHaveCrc32(*candidate, link->crc32)) continue;
    if (std::unique_ptr<PeImage> debug_file = Read(std::move(candidate))) return debug_file;
  }
  return nullptr;
}

// Climbs from a split-off part of a function to the entry of its first part. The depth limit ends
// a chain that loops, and if a step cannot be read, the last entry reached is returned.
RuntimeFunction PeImage::ChainRoot(RuntimeFunction function) const {
  constexpr uint8_t kFlagChainInfo = 4;
  for (int depth = 0; depth < 32; ++depth) {
    uint8_t header[4];
    // The flags are the upper five bits of the first byte: 0x21 is version 1 with flags 4, a
    // chained entry.
    if (function.unwind_info & 1 || !ReadRva(function.unwind_info, sizeof(header), header) ||
        !((header[0] >> 3) & kFlagChainInfo)) {
      break;
    }
    RuntimeFunction parent;
    // The parent entry follows the 4-byte header and the unwind codes, two bytes each and padded
    // to an even number. Three codes take 8 bytes, so the parent is at `unwind_info` + 12.
    if (!ReadRva(function.unwind_info + 4 + ((header[2] + 1u) & ~1u) * 2, sizeof(parent),
                 &parent)) {
      break;
    }
    function = parent;
  }
  return function;
}

}  // namespace kestrel
