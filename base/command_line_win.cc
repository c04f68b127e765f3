#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "base/win/scoped_local_alloc.h"
#include "base/win/scoped_module.h"

namespace base {

CommandLine::StringType CommandLine::ProcessCommandLineText() { return ::GetCommandLineW(); }

CommandLine::StringVector CommandLine::SplitCommandLineText(const StringType& text) {
  using SplitterFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  const win::ScopedModule downlevel(::LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll",
                                                     nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  SplitterFunction splitter = nullptr;
  if (downlevel.is_valid()) {
    splitter = reinterpret_cast<SplitterFunction>(
        reinterpret_cast<void*>(::GetProcAddress(downlevel.Get(), "CommandLineToArgvW")));
  } else {
    splitter = &::CommandLineToArgvW;
  }
  int count = 0;
  const win::ScopedLocalAlloc<wchar_t**> args(splitter ? splitter(text.c_str(), &count) : nullptr);
  StringVector elements;
  if (args.is_valid()) {
    for (int i = 0; i < count; ++i) elements.emplace_back(args.Get()[i]);
  }
  return elements;
}

}  // namespace base
