// Hand-built 64-bit PE images for the walker's tests: code, unwind data,
// function entries, exports and COFF symbols at chosen addresses, with the
// file laid out as the image is (file offset = RVA) so that tests can place
// bytes where they want them, also where no linker would.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_TEST_PE_IMAGE_BUILDER_H_
#define KESTREL_SNAPSHOT_STACK_WALK_TEST_PE_IMAGE_BUILDER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrel::test {

class PeImageBuilder {
 public:
  // .text [0x1000, 0x4000) executable, .rdata [0x4000, 0x6000), .pdata [0x6000, 0x7000).
  static constexpr uint32_t kText = 0x1000;
  static constexpr uint32_t kRdata = 0x4000;
  static constexpr uint32_t kPdata = 0x6000;
  static constexpr uint32_t kSizeOfImage = 0x7000;
  static constexpr uint32_t kTimeDateStamp = 0x5F000000;

  void Put(uint32_t rva, const std::vector<uint8_t>& bytes) {
    if (image_.size() < rva + bytes.size()) image_.resize(rva + bytes.size());
    memcpy(&image_[rva], bytes.data(), bytes.size());
  }
  void Put64(uint32_t rva, uint64_t value) {
    std::vector<uint8_t> bytes(8);
    memcpy(bytes.data(), &value, 8);
    Put(rva, bytes);
  }
  // Unwind data at `rva`: version 1, `flags`, the prologue size, the frame
  // register and offset byte, the codes as (offset, op | info << 4) pairs
  // and, for chained data, the parent entry.
  void Unwind(uint32_t rva, uint8_t flags, uint8_t prolog, uint8_t frame,
              const std::vector<uint16_t>& codes, const std::vector<uint32_t>& chained = {}) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(1 | flags << 3), prolog,
                                  static_cast<uint8_t>(codes.size()), frame};
    for (uint16_t code : codes) {
      bytes.push_back(static_cast<uint8_t>(code & 0xFF));
      bytes.push_back(static_cast<uint8_t>(code >> 8));
    }
    if (codes.size() % 2) bytes.insert(bytes.end(), 2, 0);
    for (uint32_t value : chained) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    Put(rva, bytes);
  }
  // Entries are kept in address order, as a linker writes them.
  void Function(uint32_t begin, uint32_t end, uint32_t unwind) {
    std::vector<uint32_t> entry = {begin, end, unwind};
    functions_.insert(std::upper_bound(functions_.begin(), functions_.end(), entry), entry);
  }
  void Export(const std::string& name, uint32_t rva) { exports_.push_back({name, rva}); }
  void CoffSymbol(const std::string& name, uint32_t rva) { symbols_.push_back({name, rva}); }
  // A .gnu_debuglink section after .pdata (the image grows by a page) with
  // these bytes; its long name lies in the COFF string table, as a linker puts it.
  void DebugLinkSection(const std::string& contents) { debug_link_ = contents; }
  static std::string DebugLinkContents(const std::string& file_name, uint32_t crc) {
    std::string contents = file_name + '\0';
    contents.resize((contents.size() + 3) & ~size_t{3}, '\0');
    contents.append(reinterpret_cast<const char*>(&crc), 4);
    return contents;
  }

  std::string Build() const {
    std::string file = image_;
    const bool linked = !debug_link_.empty();
    const uint32_t size_of_image = linked ? kSizeOfImage + 0x1000 : kSizeOfImage;
    file.resize(size_of_image);
    if (linked) memcpy(&file[kSizeOfImage], debug_link_.data(), debug_link_.size());
    auto put32 = [&file](size_t at, uint32_t value) { memcpy(&file[at], &value, 4); };
    auto put16 = [&file](size_t at, uint16_t value) { memcpy(&file[at], &value, 2); };
    file[0] = 'M';
    file[1] = 'Z';
    put32(0x3C, 0x80);
    memcpy(&file[0x80], "PE\0\0", 4);
    const size_t header = 0x84;
    put16(header, 0x8664);
    put16(header + 2, linked ? 4 : 3);
    put32(header + 4, kTimeDateStamp);
    put16(header + 16, 240);
    const size_t optional = header + 20;
    put16(optional, 0x20B);
    put32(optional + 56, size_of_image);
    put32(optional + 60, 0x400);
    put32(optional + 108, 16);
    // Exports in .rdata's upper half, function entries in .pdata.
    const uint32_t exports = kRdata + 0x1000;
    put32(optional + 112, exports);
    put32(optional + 116, 0x800);
    put32(optional + 112 + 3 * 8, kPdata);
    put32(optional + 116 + 3 * 8, static_cast<uint32_t>(functions_.size() * 12));
    for (size_t i = 0; i < functions_.size(); ++i) {
      put32(kPdata + 12 * i, functions_[i][0]);
      put32(kPdata + 12 * i + 4, functions_[i][1]);
      put32(kPdata + 12 * i + 8, functions_[i][2]);
    }
    if (!exports_.empty()) {
      const uint32_t n = static_cast<uint32_t>(exports_.size());
      const uint32_t functions = exports + 40, names = functions + 4 * n, ordinals = names + 4 * n;
      uint32_t strings = ordinals + 2 * n;
      put32(exports + 20, n);
      put32(exports + 24, n);
      put32(exports + 28, functions);
      put32(exports + 32, names);
      put32(exports + 36, ordinals);
      for (uint32_t i = 0; i < n; ++i) {
        put32(functions + 4 * i, exports_[i].rva);
        put32(names + 4 * i, strings);
        put16(ordinals + 2 * i, static_cast<uint16_t>(i));
        memcpy(&file[strings], exports_[i].name.c_str(), exports_[i].name.size() + 1);
        strings += static_cast<uint32_t>(exports_[i].name.size() + 1);
      }
    }
    const char* names[3] = {".text", ".rdata", ".pdata"};
    const uint32_t starts[3] = {kText, kRdata, kPdata};
    const uint32_t ends[3] = {kRdata, kPdata, kSizeOfImage};
    const uint32_t flags[3] = {0x60000020, 0x40000040, 0x40000040};
    for (int i = 0; i < 3; ++i) {
      const size_t section = optional + 240 + 40 * i;
      memcpy(&file[section], names[i], strlen(names[i]));
      put32(section + 8, ends[i] - starts[i]);
      put32(section + 12, starts[i]);
      put32(section + 16, ends[i] - starts[i]);
      put32(section + 20, starts[i]);
      put32(section + 36, flags[i]);
    }
    std::string table, strings(4, '\0');
    if (linked) {
      const size_t section = optional + 240 + 40 * 3;
      const std::string name = "/" + std::to_string(strings.size());
      strings += std::string(".gnu_debuglink") + '\0';
      memcpy(&file[section], name.data(), name.size());
      put32(section + 8, static_cast<uint32_t>(debug_link_.size()));
      put32(section + 12, kSizeOfImage);
      put32(section + 16, 0x1000);
      put32(section + 20, kSizeOfImage);
      put32(section + 36, 0x42000040);
    }
    if (!symbols_.empty() || linked) {
      // The symbol table after the sections, each symbol with a long name.
      put32(header + 8, static_cast<uint32_t>(file.size()));
      put32(header + 12, static_cast<uint32_t>(symbols_.size()));
      for (const Named& symbol : symbols_) {
        char record[18] = {};
        const uint32_t offset = static_cast<uint32_t>(strings.size());
        memcpy(record + 4, &offset, 4);
        const uint32_t value = symbol.rva - kText;
        memcpy(record + 8, &value, 4);
        record[12] = 1;  // .text
        record[14] = 0x20;
        record[16] = 2;
        table.append(record, sizeof(record));
        strings += symbol.name + '\0';
      }
      const uint32_t size = static_cast<uint32_t>(strings.size());
      memcpy(&strings[0], &size, 4);
      file += table + strings;
    }
    return file;
  }

 private:
  struct Named {
    std::string name;
    uint32_t rva;
  };
  std::string image_ = std::string(kSizeOfImage, '\0');
  std::vector<std::vector<uint32_t>> functions_;
  std::vector<Named> exports_;
  std::vector<Named> symbols_;
  std::string debug_link_;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_STACK_WALK_TEST_PE_IMAGE_BUILDER_H_
