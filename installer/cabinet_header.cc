/*
 * Checks that a cabinet's folder entries, data blocks, file entries and names lie inside the size
 * its header states. IsWellFormedCabinet reads the fixed header, rejects unsupported versions and
 * chained cabinets, then gives a Reader limited to the stated size to FoldersAreInside and
 * FilesAreInside. Both stop at the first offset outside. Nothing is decompressed and checksums are
 * not compared.
 */
#include "installer/cabinet_header.h"

#include <stdint.h>
#include <string.h>

namespace installer {

namespace {

constexpr size_t kHeaderSize = 36;
constexpr size_t kReserveFieldsSize = 4;
constexpr size_t kFolderSize = 8;
constexpr size_t kFileSize = 16;
constexpr size_t kDataHeaderSize = 8;
constexpr uint16_t kPreviousCabinet = 0x1;
constexpr uint16_t kNextCabinet = 0x2;
constexpr uint16_t kReservePresent = 0x4;

// Little-endian reads that fail instead of leaving the cabinet's stated size.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Has(uint64_t offset, uint64_t count) const {
    // Comparing count with the space left avoids a sum that could overflow; the first test keeps
    // the subtraction from going below zero.
    return offset <= size_ && count <= size_ - offset;
  }
  bool U8(uint64_t offset, uint32_t* value) const { return Read(offset, 1, value); }
  bool U16(uint64_t offset, uint32_t* value) const { return Read(offset, 2, value); }
  bool U32(uint64_t offset, uint32_t* value) const { return Read(offset, 4, value); }
  // The offset just past the NUL of the string at OFFSET.
  bool SkipString(uint64_t offset, uint64_t* end) const {
    if (!Has(offset, 1)) return false;
    // The search ends at the stated size, so a name without a NUL before it fails.
    const void* nul = memchr(data_ + offset, 0, size_ - offset);
    if (!nul) return false;
    *end = static_cast<const uint8_t*>(nul) - data_ + 1;
    return true;
  }

 private:
  bool Read(uint64_t offset, int width, uint32_t* value) const {
    if (!Has(offset, width)) return false;
    *value = 0;
    // Goes from the highest byte down: the bytes 34 12 give 0x12, then 0x1234.
    for (int i = width - 1; i >= 0; --i) *value = (*value << 8) | data_[offset + i];
    return true;
  }

  const uint8_t* data_;
  size_t size_;
};

bool FoldersAreInside(const Reader& cabinet, uint64_t first, uint32_t folders,
                      uint32_t folder_reserve, uint32_t data_reserve) {
  for (uint32_t i = 0; i < folders; ++i) {
    const uint64_t entry = first + i * (kFolderSize + folder_reserve);
    uint32_t block = 0, blocks = 0;
    if (!cabinet.Has(entry, kFolderSize + folder_reserve) || !cabinet.U32(entry, &block) ||
        !cabinet.U16(entry + 4, &blocks)) {
      return false;
    }
    // Walks the blocks one after another. With block 80, no reserve and 32 compressed bytes, the
    // header ends at 88 and the data at 120, where the next block is expected.
    uint64_t offset = block;
    for (uint32_t b = 0; b < blocks; ++b) {
      uint32_t compressed = 0;
      if (!cabinet.U16(offset + 4, &compressed)) return false;
      offset += kDataHeaderSize + data_reserve;
      if (!cabinet.Has(offset, compressed)) return false;
      offset += compressed;
    }
  }
  return true;
}

bool FilesAreInside(const Reader& cabinet, uint64_t first, uint32_t files, uint32_t folders) {
  uint64_t entry = first;
  for (uint32_t i = 0; i < files; ++i) {
    uint32_t folder = 0;
    // The index must name a listed folder: with one folder only 0 passes. Names vary in length, so
    // SkipString moves entry past the name to the next file entry.
    if (!cabinet.Has(entry, kFileSize) || !cabinet.U16(entry + 8, &folder) || folder >= folders ||
        !cabinet.SkipString(entry + kFileSize, &entry)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsWellFormedCabinet(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size < kHeaderSize || memcmp(bytes, "MSCF", 4) != 0) return false;
  uint32_t stated_size = 0, first_file = 0, minor = 0, major = 0, folders = 0, files = 0, flags = 0;
  const Reader whole(bytes, size);
  // These results need no check: the size test above covers the fields, the last of which ends at
  // byte 32.
  whole.U32(8, &stated_size);
  whole.U32(16, &first_file);
  whole.U8(24, &minor);
  whole.U8(25, &major);
  whole.U16(26, &folders);
  whole.U16(28, &files);
  whole.U16(30, &flags);
  if (stated_size < kHeaderSize || stated_size > size || major != 1 || minor != 3) return false;
  // Refusing chained cabinets also means no neighbour's name strings stand between the header and
  // the folders.
  if (folders == 0 || files == 0 || (flags & (kPreviousCabinet | kNextCabinet))) return false;

  // Everything the library reads lies within the size the header states.
  const Reader cabinet(bytes, stated_size);
  uint64_t first_folder = kHeaderSize;
  uint32_t header_reserve = 0, folder_reserve = 0, data_reserve = 0;
  if (flags & kReservePresent) {
    if (!cabinet.U16(kHeaderSize, &header_reserve) ||
        !cabinet.U8(kHeaderSize + 2, &folder_reserve) ||
        !cabinet.U8(kHeaderSize + 3, &data_reserve)) {
      return false;
    }
    // A header reserve of 20 puts the first folder at 36 + 4 + 20 = 60.
    first_folder += kReserveFieldsSize + header_reserve;
  }
  return FoldersAreInside(cabinet, first_folder, folders, folder_reserve, data_reserve) &&
         FilesAreInside(cabinet, first_file, files, folders);
}

}  // namespace installer
