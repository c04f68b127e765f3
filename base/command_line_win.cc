/*
 * Supplies the Windows side of CommandLine: the raw text of the process's command line, and the
 * split of a text into elements by the system's CommandLineToArgvW.
 */
#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace base {

CommandLine::StringType CommandLine::ProcessCommandLineText() { return ::GetCommandLineW(); }

CommandLine::StringVector CommandLine::SplitCommandLineText(const StringType& text) {
  using SplitterFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  HMODULE downlevel = ::LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll", nullptr,
                                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  SplitterFunction splitter = nullptr;
  if (downlevel) {
    splitter = reinterpret_cast<SplitterFunction>(
        reinterpret_cast<void*>(::GetProcAddress(downlevel, "CommandLineToArgvW")));
  } else {
    splitter = &::CommandLineToArgvW;
  }
  int count = 0;
  wchar_t** args = splitter ? splitter(text.c_str(), &count) : nullptr;
  StringVector elements;
  if (args) {
    // The strings live in the block that args points to, so they are copied before it is freed. A
    // failed split skips this and returns an empty list.
    for (int i = 0; i < count; ++i) elements.emplace_back(args[i]);
    ::LocalFree(args);
  }
  if (downlevel) ::FreeLibrary(downlevel);
  return elements;
}

}  // namespace base
