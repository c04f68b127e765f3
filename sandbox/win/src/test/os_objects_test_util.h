// Helpers shared by the OS-object tests.
#ifndef SANDBOX_WIN_SRC_TEST_OS_OBJECTS_TEST_UTIL_H_
#define SANDBOX_WIN_SRC_TEST_OS_OBJECTS_TEST_UTIL_H_

#include <windows.h>

#include <string>

#include "base/win/scoped_handle.h"
#include "testing/support/test_support.h"

namespace sandbox {

// Owns both handles and closes them with the object, which does not end the process. After a
// failed start the handles are unset and `pid` is 0.
struct ChildProcess {
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;
  DWORD pid = 0;
};

// Starts the test child suspended with ARGS, under TOKEN when given, on
// DESKTOP when not empty.
inline ChildProcess StartTestChild(const std::wstring& args, HANDLE token = nullptr,
                                   const std::wstring& desktop = {}) {
  // CreateProcessW may write into the command line, so it needs a modifiable buffer. The quotes
  // keep a path with spaces together, since no separate application name is passed.
  std::wstring command =
      L"\"" + (testing_support::BinDir() / L"sandbox_os_test_child.exe").wstring() + L"\" " + args;
  std::wstring desktop_copy = desktop;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  // lpDesktop takes a non-const pointer, hence the copy. Left null, the child gets this process's
  // desktop.
  if (!desktop_copy.empty()) startup.lpDesktop = desktop_copy.data();
  PROCESS_INFORMATION info = {};
  const BOOL created =
      token ? ::CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE,
                                     CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)
            : ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &info);
  ChildProcess child;
  if (!created) return child;
  // Ownership passes to the result here. The child runs nothing until the caller resumes `thread`.
  child.process.Set(info.hProcess);
  child.thread.Set(info.hThread);
  child.pid = info.dwProcessId;
  return child;
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TEST_OS_OBJECTS_TEST_UTIL_H_
