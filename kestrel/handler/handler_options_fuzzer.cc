#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/handler/handler_options.h"
#include "testing/fuzzing/fuzz_input.h"

// The first byte picks POSIXLY_CORRECT; the rest are the handler's
// NUL-separated arguments. Parsing either yields options that name a
// database and exactly one way to reach the client, or says why not.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Paths keep their wide text on Windows; this build's library converts it
  // to bytes and throws for anything but ASCII, which Windows never does.
  for (size_t i = 1; i < size; ++i) {
    if (data[i] >= 0x80) return 0;
  }
  std::vector<std::string> arguments =
      fuzzing::SplitAtNul(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const kestrel::ParsedOptions parsed = kestrel::ParseHandlerOptions(arguments, data[0] & 1);
  if (parsed.options) {
    const kestrel::Options& options = *parsed.options;
    if (options.database.empty()) std::abort();
    if (options.initial_client_data.is_valid() == !options.pipe_name.empty()) std::abort();
    if (parsed.exit_code != 0 || parsed.invalid_configuration) std::abort();
  } else if (parsed.output.empty() && !parsed.invalid_configuration && parsed.exit_code == 0) {
    std::abort();
  }
  return 0;
}
