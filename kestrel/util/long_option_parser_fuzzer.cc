#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/util/long_option_parser.h"
#include "testing/fuzzing/fuzz_input.h"

namespace {

// Exact names that are also prefixes of others, with and without arguments.
constexpr kestrel::LongOption kOptions[] = {
    {"monitor-self", false, 1},
    {"monitor-self-argument", true, 2},
    {"no-rate-limit", false, 3},
    {"no-upload-gzip", false, 4},
    {"url", true, 5},
    {"u", false, 6},
};

}  // namespace

// The first byte picks POSIXLY_CORRECT; the rest are NUL-separated elements.
// Whatever the elements, the parser ends, and afterwards holds the same
// elements less at most one "--".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool posixly_correct = data[0] & 1;
  std::vector<std::string> arguments =
      fuzzing::SplitAtNul(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::vector<std::string> before = arguments;
  std::string diagnostics;
  kestrel::LongOptionParser parser(&arguments, kOptions, posixly_correct, &diagnostics);
  std::string argument;
  size_t steps = 0;
  while (parser.Next(&argument) != kestrel::LongOptionParser::kEnd) {
    if (++steps > before.size()) std::abort();
  }
  if (parser.first_non_option() > arguments.size()) std::abort();
  if (arguments.empty() || arguments[0] != before[0]) std::abort();
  std::sort(before.begin(), before.end());
  std::vector<std::string> after = arguments;
  std::sort(after.begin(), after.end());
  if (after != before) {
    auto dash = std::find(before.begin(), before.end(), "--");
    if (dash == before.end()) std::abort();
    before.erase(dash);
    if (after != before) std::abort();
  }
  return 0;
}
