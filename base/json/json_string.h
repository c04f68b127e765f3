// JSON string literals for every tool and diagnostic that prints JSON.
#ifndef BASE_JSON_JSON_STRING_H_
#define BASE_JSON_JSON_STRING_H_

#include <string>
#include <string_view>

namespace base {

// Appends TEXT as a quoted JSON string to OUT. TEXT is taken as UTF-8 but may
// hold any bytes (annotations come from crashed processes): valid sequences
// are copied, control characters, quotes and backslashes are escaped, and
// every byte that starts no valid sequence becomes the escape \ufffd, so the
// output is always valid JSON and always valid UTF-8.
void AppendJsonQuoted(std::string_view text, std::string* out);
std::string JsonQuote(std::string_view text);

}  // namespace base

#endif  // BASE_JSON_JSON_STRING_H_
