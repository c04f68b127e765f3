// JSON string literals for the tools' machine-readable output.
#ifndef KESTREL_TOOLS_JSON_TEXT_H_
#define KESTREL_TOOLS_JSON_TEXT_H_

#include "base/json/json_string.h"

namespace kestrel {

using base::JsonQuote;

}  // namespace kestrel

#endif  // KESTREL_TOOLS_JSON_TEXT_H_
