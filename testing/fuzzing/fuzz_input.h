// Shapes a fuzzer's bytes into the arguments a parser takes.
#ifndef TESTING_FUZZING_FUZZ_INPUT_H_
#define TESTING_FUZZING_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// BYTES split at each NUL; the pieces may be empty.
inline std::vector<std::string> SplitAtNul(std::string_view bytes) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      pieces.emplace_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// BYTES as little-endian UTF-16 units, one wchar_t each (a trailing odd byte
// is dropped), so that the same inputs mean the same text on every platform.
inline std::wstring Utf16Units(std::string_view bytes) {
  std::wstring text(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<wchar_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return text;
}

// Takes fields off the front of the input; a read past the end yields zeros.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::string_view Bytes(size_t count) {
    if (count > size_ - offset_) count = size_ - offset_;
    const std::string_view bytes(reinterpret_cast<const char*>(data_) + offset_, count);
    offset_ += count;
    return bytes;
  }
  std::string_view Rest() { return Bytes(size_ - offset_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace fuzzing

#endif  // TESTING_FUZZING_FUZZ_INPUT_H_
