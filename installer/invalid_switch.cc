#include "installer/invalid_switch.h"

namespace installer {
namespace {

// The system's upcase table maps no unit but a to z onto an ASCII letter, so
// folding ASCII alone compares with an ASCII name exactly as it does.
wchar_t UpcaseAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : c; }

bool EqualsIgnoringCase(const wchar_t* text, const wchar_t* name) {
  for (; *text && *name; ++text, ++name) {
    if (UpcaseAscii(*text) != UpcaseAscii(*name)) return false;
  }
  return *text == *name;
}

}  // namespace

bool IsInvalidSwitch(const wchar_t* argument) {
  return EqualsIgnoringCase(argument, L"--cleanup") ||
         EqualsIgnoringCase(argument, L"--strata-frame");
}

bool HasInvalidSwitch(int count, const wchar_t* const* arguments) {
  for (int i = 1; i < count; ++i) {
    // "--system-level" is known but, like every switch, simply passes on to setup.
    if (IsInvalidSwitch(arguments[i])) return true;
  }
  return false;
}

}  // namespace installer
