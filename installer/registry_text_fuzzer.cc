#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "installer/registry_text.h"
#include "testing/fuzzing/fuzz_input.h"

// Status, type, reported data size and buffer capacity, then the buffer's
// contents, as a registry query may leave them. Text that is accepted is
// terminated inside the buffer, and nothing is touched outside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteReader reader(data, size);
  const long status = reader.Byte() % 3 == 0 ? installer::kRegistrySuccess : 2;
  const unsigned long type = reader.Byte() % 4;
  const unsigned long data_bytes = reader.Byte() | reader.Byte() << 8;
  const size_t capacity = 1 + reader.Byte() % 16;
  auto buffer = std::make_unique<wchar_t[]>(capacity);
  const std::string_view contents = reader.Rest();
  std::memcpy(
      buffer.get(), contents.data(),
      contents.size() < capacity * sizeof(wchar_t) ? contents.size() : capacity * sizeof(wchar_t));
  if (!installer::ReadRegistryText(status, type, data_bytes, buffer.get(), capacity)) return 0;
  if (wcsnlen(buffer.get(), capacity) == capacity) std::abort();
  return 0;
}
