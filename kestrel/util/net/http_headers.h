#ifndef KESTREL_UTIL_NET_HTTP_HEADERS_H_
#define KESTREL_UTIL_NET_HTTP_HEADERS_H_

#include <map>
#include <string>

namespace kestrel {

// Request headers, sent in name order.
using HTTPHeaders = std::map<std::string, std::string>;

constexpr char kContentType[] = "Content-Type";
constexpr char kContentLength[] = "Content-Length";
constexpr char kContentEncoding[] = "Content-Encoding";

}  // namespace kestrel

#endif  // KESTREL_UTIL_NET_HTTP_HEADERS_H_
