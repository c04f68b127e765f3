// JSON string literals for the tools' machine-readable output.
#ifndef KESTREL_TOOLS_JSON_TEXT_H_
#define KESTREL_TOOLS_JSON_TEXT_H_

#include <string>

#include "base/strings/string_util.h"

namespace kestrel {

inline std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += base::StringPrintf("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace kestrel

#endif  // KESTREL_TOOLS_JSON_TEXT_H_
