// The system's side of base::CommandLine for the native fuzz build: no process
// text, and the documented splitting rules of CommandLineToArgvW. The program
// runs to the closing quote (or white space) without escapes; later elements
// end at white space outside quotes, 2N backslashes and a quote give N
// backslashes and toggle quoting, 2N+1 give N and a literal quote, and a
// doubled quote inside quotes is one literal quote.
#include "base/command_line.h"

namespace base {

CommandLine::StringType CommandLine::ProcessCommandLineText() { return StringType(); }

CommandLine::StringVector CommandLine::SplitCommandLineText(const StringType& text) {
  // The system reads a terminated string.
  const std::wstring_view line(text.c_str());
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  StringVector elements;
  size_t i = 0;
  StringType program;
  if (i < line.size() && line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) program.push_back(line[i]);
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) program.push_back(line[i]);
  }
  elements.push_back(program);
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    StringType element;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == L'\\') {
        size_t run = 0;
        while (i + run < line.size() && line[i + run] == L'\\') ++run;
        if (i + run < line.size() && line[i + run] == L'"') {
          element.append(run / 2, L'\\');
          i += run;
          if (run % 2 == 1) {
            element.push_back(L'"');
            ++i;
          }
        } else {
          element.append(run, L'\\');
          i += run;
        }
      } else if (line[i] == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          element.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        element.push_back(line[i++]);
      }
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace base
