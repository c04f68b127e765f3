// Text helpers shared by every library: UTF-8/UTF-16 conversion, ASCII case
// and the white-space set of command lines. Pure functions, no OS calls.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Invalid sequences become U+FFFD; both directions are total.
std::string WideToUTF8(std::wstring_view wide);
std::wstring UTF8ToWide(std::string_view utf8);
std::wstring ASCIIToWide(std::string_view ascii);
// The code point that starts at *INDEX (which must be inside UTF8), moving
// *INDEX past it; nullopt, and one byte on, for a byte that starts no valid
// sequence (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> ReadUTF8CodePoint(std::string_view utf8, size_t* index);

bool IsStringASCII(std::wstring_view text);
bool IsStringASCII(std::string_view text);
// Narrows a wide text whose characters are all below U+0080.
std::string WideToASCII(std::wstring_view ascii);

// Lower-cases A-Z only; every other character is kept.
std::string ToLowerASCII(std::string_view text);
std::wstring ToLowerASCII(std::wstring_view text);
bool EqualsCaseInsensitiveASCII(std::wstring_view a, std::wstring_view b);
bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b);

// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeWhitespace(wchar_t c);
std::wstring_view TrimWhitespace(std::wstring_view text);
std::string_view TrimWhitespaceASCII(std::string_view text);

bool StartsWith(std::wstring_view text, std::wstring_view prefix);
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::wstring_view text, std::wstring_view suffix);
bool EndsWith(std::string_view text, std::string_view suffix);

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitToInt(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Decimal digits only (no sign, no space), at least one, at most UINT32_MAX.
template <typename Char>
constexpr std::optional<uint32_t> DecimalToUint32(std::basic_string_view<Char> text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (Char c : text) {
    if (c < Char('0') || c > Char('9')) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - Char('0'));
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// mingw's C99 printf is checked as GNU's; elsewhere (the fuzz build) the C library's.
#ifdef __MINGW32__
#define ORVANE_PRINTF_FORMAT gnu_printf
#else
#define ORVANE_PRINTF_FORMAT printf
#endif
std::string StringPrintf(const char* format, ...)
    __attribute__((format(ORVANE_PRINTF_FORMAT, 1, 2)));
std::string StringPrintV(const char* format, va_list args);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
