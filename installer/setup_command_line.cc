#include "installer/setup_command_line.h"

#include "installer/exit_codes.h"

namespace installer {

namespace {

bool AppendBackslashes(size_t count, CommandLineString* out) {
  for (size_t i = 0; i < count; ++i) {
    if (!out->Append(L"\\")) return false;
  }
  return true;
}

// VALUE in double quotes such that setup's CommandLineToArgvW reads VALUE
// back, whatever it holds: backslashes before a quote (the value's own or
// the closing one) are doubled and the value's quotes are escaped.
bool AppendQuoted(const wchar_t* value, CommandLineString* out) {
  if (!out->Append(L"\"")) return false;
  for (const wchar_t* p = value;; ++p) {
    size_t backslashes = 0;
    for (; *p == L'\\'; ++p) ++backslashes;
    if (!*p) return AppendBackslashes(backslashes * 2, out) && out->Append(L"\"");
    if (*p == L'"') {
      if (!AppendBackslashes(backslashes * 2 + 1, out)) return false;
    } else if (!AppendBackslashes(backslashes, out)) {
      return false;
    }
    if (!out->AppendN(p, 1)) return false;
  }
}

bool AppendSwitch(const wchar_t* name, const wchar_t* value, CommandLineString* out) {
  CommandLineString piece;
  return piece.Append(L" --") && piece.Append(name) && piece.Append(L"=") &&
         AppendQuoted(value, &piece) && out->Append(piece.get());
}

}  // namespace

const wchar_t* FindArgumentsAfterProgram(const wchar_t* raw_command_line) {
  const wchar_t* p = raw_command_line;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (!*p) return nullptr;
    ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  return *p ? p : nullptr;
}

int BuildSetupCommandLine(const wchar_t* setup_path, const wchar_t* stub_path,
                          const wchar_t* archive_name, const wchar_t* archive_type,
                          const wchar_t* raw_command_line, CommandLineString* out) {
  out->clear();
  if (!out->Append(L"\"") || !out->Append(setup_path) || !out->Append(L"\"") ||
      !AppendSwitch(L"install-stub-path", stub_path, out) ||
      !AppendSwitch(L"archive-resource-name", archive_name, out) ||
      !AppendSwitch(L"archive-resource-type", archive_type, out)) {
    return kCommandLineTooLong;
  }
  const wchar_t* rest = FindArgumentsAfterProgram(raw_command_line);
  if (!rest) return kSuccess;
  const bool separated = *rest == L' ' || *rest == L'\t';
  // Running setup without some of the user's switches (say --system-level)
  // would install the wrong way, so arguments that do not fit are an error.
  if ((!separated && !out->Append(L" ")) || !out->Append(rest)) return kCommandLineTooLong;
  return kSuccess;
}

}  // namespace installer
