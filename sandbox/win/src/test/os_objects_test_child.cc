// Started by the OS-object tests. "wait" blocks until killed; "exit N" exits
// with N; "find-window CLASS" exits 1 when a message-only window of CLASS is
// visible from its desktop, 2 when not.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"wait") {
    ::WaitForSingleObject(::GetCurrentProcess(), INFINITE);
    return 101;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (mode == L"find-window" && argc == 3) {
    return ::FindWindowExW(HWND_MESSAGE, nullptr, argv[2], nullptr) ? 1 : 2;
  }
  return 102;
}
