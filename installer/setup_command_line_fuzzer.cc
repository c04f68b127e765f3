#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "installer/exit_codes.h"
#include "installer/setup_command_line.h"
#include "testing/fuzzing/fuzz_input.h"

// Five NUL-separated UTF-16 texts: setup path, stub path, archive name and
// type, and the stub's own command line. The result is either too long or a
// terminated line that ends with the stub's arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring units =
      fuzzing::Utf16Units(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (size_t i = 0; i <= units.size() && parts.size() < 5; ++i) {
    if (i == units.size() || units[i] == L'\0') {
      parts.push_back(units.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.resize(5);
  installer::CommandLineString line;
  const int result =
      installer::BuildSetupCommandLine(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                                       parts[3].c_str(), parts[4].c_str(), &line);
  if (result == installer::kCommandLineTooLong) return 0;
  if (result != installer::kSuccess) std::abort();
  if (line.length() >= line.capacity()) std::abort();
  const wchar_t* rest = installer::FindArgumentsAfterProgram(parts[4].c_str());
  if (rest) {
    const std::wstring_view text(line.get());
    const std::wstring_view tail(rest);
    if (text.size() < tail.size() || text.substr(text.size() - tail.size()) != tail) std::abort();
  }
  return 0;
}
