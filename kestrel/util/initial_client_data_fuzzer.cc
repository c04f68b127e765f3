#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrel/util/initial_client_data.h"

// The input is the value of --initial-client-data. What parses is written
// back in the canonical form, which parses to the same data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel::InitialClientData parsed;
  std::string error;
  if (!parsed.ParseString(std::string_view(reinterpret_cast<const char*>(data), size), &error)) {
    if (error.empty() || parsed.is_valid()) std::abort();
    return 0;
  }
  const std::string text = parsed.StringRepresentation();
  kestrel::InitialClientData again;
  if (!again.ParseString(text, &error) || again.StringRepresentation() != text ||
      again.client_process() != parsed.client_process() ||
      again.crash_exception_information() != parsed.crash_exception_information()) {
    std::abort();
  }
  return 0;
}
