/*
 * Turns arbitrary bytes into a JSON string literal, reading one code point at a time and either
 * escaping it or copying its bytes.
 */
#include "base/json/json_string.h"

#include "base/strings/string_util.h"

namespace base {

void AppendJsonQuoted(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const std::optional<char32_t> c = ReadUTF8CodePoint(text, &i);
    // The loop relies on the reader moving i forward on bad input too, or it would not end.
    if (!c) {
      out->append("\\ufffd");
      continue;
    }
    switch (*c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (*c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[*c >> 4]);
          out->push_back(kHex[*c & 0xF]);
        } else {
          out->append(text.substr(start, i - start));
        }
    }
  }
  out->push_back('"');
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonQuoted(text, &out);
  return out;
}

}  // namespace base
