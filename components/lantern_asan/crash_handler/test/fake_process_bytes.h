// A fake crashed process as a flat byte string, so that a fuzzer can mutate
// one: flags, exception, one annotation, then memory regions.
#ifndef COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_TEST_FAKE_PROCESS_BYTES_H_
#define COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_TEST_FAKE_PROCESS_BYTES_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "components/lantern_asan/crash_handler/crash_analyzer.h"
#include "components/lantern_asan/crash_handler/test/fake_crashed_process.h"

namespace lantern_asan::test {

// The position in this array is the number stored in flag bits 4-5, so reordering it changes the
// meaning of existing inputs.
inline constexpr const char* kAnnotationNames[] = {kMallocAnnotation, kBrickyardAnnotation,
                                                   kLightweightAnnotation};

// flags: bit 0 memory readable, bit 1 exception present, bits 2-3 context
// kind, bits 4-5 annotation name (3 for none). Then the exception code, a
// parameter count (at most 4) and the parameters, the 17 registers, the
// annotation type, its value's length and bytes, and regions as address,
// 16-bit size and bytes, to the end.
class FakeProcessBytes {
 public:
  // For Read to restore the same process, it must have at most 4 parameters, a value of at most
  // 255 bytes and regions of at most 65535, as the stored counts hold no more. The process id is
  // not stored.
  static std::string Write(const FakeCrashedProcess& process, int annotation) {
    std::string out;
    const auto& exception = process.exception;
    // Readable memory, an exception with a kX86_64 context and annotation 1 give 1 | 2 | 12 | 16 =
    // 0x1F.
    uint8_t flags = (process.memory_readable ? 1 : 0) | (exception ? 2 : 0) |
                    (static_cast<uint8_t>(exception ? exception->context : ContextKind{}) << 2) |
                    static_cast<uint8_t>(annotation << 4);
    out.push_back(static_cast<char>(flags));
    // Without an exception, default fields are written in its place, so that Read finds the same
    // layout either way.
    const kestrel::CrashedProcessView::Exception none;
    const auto& e = exception ? *exception : none;
    Put<uint32_t>(&out, e.code);
    out.push_back(static_cast<char>(e.parameters.size()));
    for (uint64_t parameter : e.parameters) Put<uint64_t>(&out, parameter);
    for (uint64_t reg : e.registers) Put<uint64_t>(&out, reg);
    std::string value;
    uint16_t type = kStringAnnotationType;
    // The last entry with the chosen name wins. With no match, an empty value of the string type
    // is written.
    for (const auto& module : process.modules) {
      for (const auto& entry : module) {
        if (annotation < 3 && entry.name == kAnnotationNames[annotation]) {
          value.assign(entry.value.begin(), entry.value.end());
          type = entry.type;
        }
      }
    }
    Put<uint16_t>(&out, type);
    out.push_back(static_cast<char>(value.size()));
    out += value;
    for (const auto& [address, bytes] : process.regions) {
      Put<uint64_t>(&out, address);
      Put<uint16_t>(&out, static_cast<uint16_t>(bytes.size()));
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
  }

  // Accepts any bytes: missing input reads as zeros or as shorter data. It adds to the process
  // without clearing it, so pass a fresh one.
  static void Read(std::string_view in, FakeCrashedProcess* process) {
    FakeProcessBytes reader(in);
    const uint8_t flags = reader.Take<uint8_t>();
    process->memory_readable = flags & 1;
    kestrel::CrashedProcessView::Exception e;
    e.code = reader.Take<uint32_t>();
    // Counts 0 to 4 stay as written, and larger ones from mutated input wrap into that range: 7
    // becomes 2.
    e.parameters.resize(reader.Take<uint8_t>() % 5);
    for (uint64_t& parameter : e.parameters) parameter = reader.Take<uint64_t>();
    for (uint64_t& reg : e.registers) reg = reader.Take<uint64_t>();
    e.context = static_cast<ContextKind>((flags >> 2) & 3);
    // The fields above are consumed even when this bit is clear, which keeps the rest of the input
    // in step.
    if (flags & 2) process->exception = e;
    const uint16_t type = reader.Take<uint16_t>();
    const std::string_view value = reader.Bytes(reader.Take<uint8_t>());
    const int annotation = (flags >> 4) & 3;
    if (annotation < 3) {
      process->modules.push_back(
          {{kAnnotationNames[annotation], type, std::vector<uint8_t>(value.begin(), value.end())}});
    }
    // Ends on any input, as each pass takes at least one byte. A cut-off last region keeps the
    // bytes that are there, and a repeated address replaces the earlier region.
    while (!reader.in_.empty()) {
      const uint64_t address = reader.Take<uint64_t>();
      const std::string_view bytes = reader.Bytes(reader.Take<uint16_t>());
      process->Region(address, bytes.size()).assign(bytes.begin(), bytes.end());
    }
  }

 private:
  using ContextKind = kestrel::CrashedProcessView::ContextKind;

  explicit FakeProcessBytes(std::string_view in) : in_(in) {}

  // Writes the value in host byte order, which Take reads back the same way.
  template <typename T>
  static void Put(std::string* out, T value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  // If fewer bytes remain than T needs, the rest stay zero: on a little-endian host, a final 34 12
  // read as uint32_t gives 0x1234.
  template <typename T>
  T Take() {
    T value{};
    const std::string_view bytes = Bytes(sizeof(T));
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
  }
  // Returns at most what is left and advances by the length actually taken, so it never runs past
  // the end. The result points into the caller's input.
  std::string_view Bytes(size_t count) {
    const std::string_view bytes = in_.substr(0, count);
    in_.remove_prefix(bytes.size());
    return bytes;
  }

  // The part of the input not yet read; the characters belong to the caller of Read.
  std::string_view in_;
};

}  // namespace lantern_asan::test

#endif  // COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_TEST_FAKE_PROCESS_BYTES_H_
