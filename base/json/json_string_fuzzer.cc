/*
 * Feeds arbitrary bytes to the JSON quoting functions and reads the literal back with a strict
 * decoder of its own. LLVMFuzzerTestOneInput quotes the input, Decode undoes the escapes with the
 * help of Hex4 and AppendUtf8, and the two texts are compared. A broken expectation calls
 * std::abort, which the fuzzer records as a crash.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json_string.h"

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; Decode sees to both. U+00E9 takes the
// two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

uint32_t Hex4(std::string_view text) {
  if (text.size() < 4) std::abort();
  uint32_t value = 0;
  for (char c : text.substr(0, 4)) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) std::abort();
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// A strict reader of one JSON string literal; aborts on anything JSON refuses.
std::string Decode(std::string_view literal) {
  // The length test keeps a lone quote from passing as both the opening and the closing one.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') std::abort();
  std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  while (!body.empty()) {
    const char c = body.front();
    body.remove_prefix(1);
    // Without the cast, bytes from 0x80 up could be negative and look like control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') std::abort();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (body.empty()) std::abort();
    const char e = body.front();
    body.remove_prefix(1);
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t unit = Hex4(body);
        body.remove_prefix(4);
        // Code points above 0xFFFF come as two units: D83D and DE00 give 0x10000 + 0xF400 + 0x200
        // = 0x1F600. A half without its partner aborts.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (body.size() < 6 || body[0] != '\\' || body[1] != 'u') std::abort();
          const uint32_t low = Hex4(body.substr(2));
          if (low < 0xDC00 || low > 0xDFFF) std::abort();
          body.remove_prefix(6);
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          std::abort();
        }
        AppendUtf8(unit, &out);
        break;
      }
      default:
        std::abort();
    }
  }
  return out;
}

}  // namespace

// Any bytes become a literal that a strict JSON reader accepts, and text that
// needed no replacement reads back exactly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string literal = base::JsonQuote(text);
  // The leading bracket shows that AppendJsonQuoted adds to the string and leaves its earlier
  // content in place.
  std::string appended = "[";
  base::AppendJsonQuoted(text, &appended);
  if (appended != "[" + literal) std::abort();
  const std::string decoded = Decode(literal);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Replaced bytes cannot read back the same, so a result holding U+FFFD is exempt, even where the
  // input held that character itself.
  if (decoded.find(kReplacement) == std::string::npos && decoded != text) std::abort();
  return 0;
}
