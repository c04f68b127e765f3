// Storing snapshot values into fixed minidump fields, with the warnings that
// say a value was clipped.
#ifndef KESTREL_MINIDUMP_MINIDUMP_WRITER_UTIL_H_
#define KESTREL_MINIDUMP_MINIDUMP_WRITER_UTIL_H_

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

// Stores the low 32 bits, with a warning when the time does not fit.
void AssignTimeT(uint32_t* destination, time_t source);
// Stores 0xFFFFFFFF, with a warning, when the value does not fit.
uint32_t ClampToUint32(uint64_t value);
// Converts to UTF-16 (a warning when that is lossy); the units without terminator.
std::u16string UTF8ToUTF16Logged(std::string_view text);
// Copies at most capacity - 1 units and a NUL, with a warning when cut.
void AssignUTF8ToUTF16(char16_t* destination, size_t capacity, std::string_view source);

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_WRITER_UTIL_H_
