// Case-insensitive equality of UTF-16 texts with the upper-casing the system
// applies to object names. Pure, so the rule engine can be fuzzed off Windows.
#ifndef SANDBOX_WIN_SRC_COMMON_UNICODE_CASE_H_
#define SANDBOX_WIN_SRC_COMMON_UNICODE_CASE_H_

#include <cstddef>

namespace sandbox {

// The system's upcase table for every UTF-16 unit (surrogates are compared
// unit by unit, as the system does).
wchar_t UpcaseUnit(wchar_t c);

bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_UNICODE_CASE_H_
