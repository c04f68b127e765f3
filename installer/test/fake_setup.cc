// A stand-in for the setup program that the stub carries. It writes what it
// saw to "setup_record.txt" beside the stub (named by --install-stub-path=)
// and exits with --exit-code= (default 0):
//   command_line=<its command line, as received>
//   module=<its own path>
//   archive=found|missing   (the archive named by the stub's switches)
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cwchar>
#include <cwctype>
#include <string>

#include "installer/scoped_handle.h"

namespace {

// The first match after the program name wins, compared with case. The "=" in the prefix keeps a
// longer switch name from matching. A missing switch and an empty value both give an empty string.
std::wstring SwitchValue(int argc, wchar_t** argv, const wchar_t* name) {
  const std::wstring prefix = std::wstring(L"--") + name + L"=";
  for (int i = 1; i < argc; ++i) {
    if (std::wcsncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return {};
}

std::string ToUtf8(const std::wstring& text) {
  // A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units. Empty text makes the call return 0, which gives an empty result.
  std::string out(text.size() * 3 + 1, '\0');
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                      out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? n : 0);
  return out;
}

bool ArchiveIsInStub(const std::wstring& stub, const std::wstring& name, const std::wstring& type) {
  // Mapped as data, so none of the stub's code runs in this process.
  HMODULE module = ::LoadLibraryExW(stub.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return false;
  const bool found = ::FindResourceW(module, name.c_str(), type.c_str()) != nullptr;
  ::FreeLibrary(module);
  return found;
}

}  // namespace

int wmain() {
  int argc = 0;
  const installer::ScopedLocalAlloc<wchar_t**> args(
      ::CommandLineToArgvW(::GetCommandLineW(), &argc));
  // 250 and 251 report trouble in this program itself, apart from any code asked for with
  // --exit-code=.
  if (!args.is_valid()) return 250;
  wchar_t** const argv = args.Get();
  const std::wstring stub = SwitchValue(argc, argv, L"install-stub-path");
  const size_t slash = stub.rfind(L'\\');
  // C:\d\stub.exe gives C:\d\setup_record.txt. Without a backslash there is no directory to write
  // to and no record is made, but the exit code still applies.
  const std::wstring record =
      slash == std::wstring::npos ? L"" : stub.substr(0, slash + 1) + L"setup_record.txt";
  const std::wstring exit_code = SwitchValue(argc, argv, L"exit-code");
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  const bool archive = ArchiveIsInStub(stub, SwitchValue(argc, argv, L"archive-resource-name"),
                                       SwitchValue(argc, argv, L"archive-resource-type"));

  if (!record.empty()) {
    // The raw command line is recorded, not argv, so that quotes and spacing stay visible to the
    // test.
    const std::string text = "command_line=" + ToUtf8(::GetCommandLineW()) +
                             "\nmodule=" + ToUtf8(module) +
                             "\narchive=" + (archive ? "found" : "missing") + "\n";
    // An earlier record is replaced, so after several runs of one stub the file describes the
    // last.
    installer::ScopedHandle file(::CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file.is_valid() ||
        !::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return 251;
    }
  }
  // Base 0 takes decimal and 0x forms alike; 3221225477 comes back as exit code 0xC0000005.
  return exit_code.empty() ? 0 : static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 0));
}
