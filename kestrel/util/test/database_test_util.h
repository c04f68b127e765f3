// Helpers for the report database tests: log capture, child processes that
// share a database, and a start signal so that children really overlap.
#ifndef KESTREL_UTIL_TEST_DATABASE_TEST_UTIL_H_
#define KESTREL_UTIL_TEST_DATABASE_TEST_UTIL_H_

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace kestrel::test {

// Sends this process's log to a file of its own, once.
void LogToTestFile();

// What was logged to the test file while it lived.
class LogFileCapture {
 public:
  LogFileCapture();
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  int64_t start_;
};

// A child "kestrel_util_test_child.exe ARGS..." started now.
class Child {
 public:
  explicit Child(const std::vector<std::wstring>& args);
  Child(Child&&) = default;
  bool started() const { return process_.is_valid(); }
  // The exit code, or 0xDEAD after killing a child that ran over TIMEOUT_MS.
  DWORD Wait(DWORD timeout_ms = 60000);

 private:
  base::win::ScopedHandle process_;
};

// A manual-reset event that children wait for before they start working.
class StartSignal {
 public:
  StartSignal();
  const std::wstring& name() const { return name_; }
  void Fire() { ::SetEvent(event_.Get()); }

 private:
  std::wstring name_;
  base::win::ScopedHandle event_;
};

}  // namespace kestrel::test

#endif  // KESTREL_UTIL_TEST_DATABASE_TEST_UTIL_H_
