/*
 * Percent-encodes byte by byte, separators such as "/" and "&" included, so it suits one component
 * of a URL rather than a whole one.
 */
#include "kestrel/util/net/url.h"

#include "base/strings/string_util.h"

namespace kestrel {

std::string URLEncode(std::string_view url) {
  std::string encoded;
  encoded.reserve(url.size());
  for (char c : url) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      encoded.push_back(c);
    } else {
      // The cast stops a negative char from being sign-extended: byte 0xE9 gives %E9, not
      // %FFFFFFE9.
      encoded += base::StringPrintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

}  // namespace kestrel
