#ifndef KESTREL_UTIL_NET_URL_H_
#define KESTREL_UTIL_NET_URL_H_

#include <string>
#include <string_view>

namespace kestrel {

// Keeps ASCII letters, digits and "-_.~"; every other byte becomes %XX with
// upper-case hexadecimal digits.
std::string URLEncode(std::string_view url);

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_URL_H_
