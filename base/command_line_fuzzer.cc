#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "testing/fuzzing/fuzz_input.h"

namespace {

bool SameMeaning(const base::CommandLine& a, const base::CommandLine& b) {
  return a.GetSwitches() == b.GetSwitches() && a.GetArgs() == b.GetArgs();
}

}  // namespace

// The input, as UTF-16 units, is a whole command line. What a parse keeps
// means the same when its elements are parsed again and when the text it
// writes back is split and parsed again; removing a switch removes that
// switch alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text =
      fuzzing::Utf16Units(std::string_view(reinterpret_cast<const char*>(data), size));
  // Paths keep their wide text on Windows; this build's library converts it
  // to bytes and throws for anything but ASCII.
  for (wchar_t c : text) {
    if (c >= 0x80) return 0;
  }
  const base::CommandLine parsed = base::CommandLine::FromString(text);
  if (parsed.has_single_argument_switch()) {
    if (parsed.GetArgs().size() != 1) std::abort();
    return 0;
  }

  if (!SameMeaning(base::CommandLine(parsed.argv()), parsed)) std::abort();

  // "--Single-Argument" is an ordinary switch, written back in lower case,
  // which a later parse honours; the program's own text is not escaped when
  // split, so a plain one stands in for it.
  if (!parsed.HasSwitch("single-argument")) {
    base::CommandLine renamed = parsed;
    renamed.SetProgram(base::FilePath(L"p"));
    if (!SameMeaning(base::CommandLine::FromString(renamed.GetCommandLineString()), parsed))
      std::abort();
  }

  for (const auto& [key, value] : parsed.GetSwitches()) {
    if (parsed.GetSwitchValueNative(key) != value) std::abort();
    base::CommandLine removed = parsed;
    removed.RemoveSwitch(key);
    if (removed.HasSwitch(key) || removed.GetSwitches().size() + 1 != parsed.GetSwitches().size() ||
        removed.GetArgs() != parsed.GetArgs()) {
      std::abort();
    }
  }
  return 0;
}
