// The main of a test program that launches itself as its children: the
// variables the broker writes must sit at the same addresses in both.
#ifndef SANDBOX_WIN_SRC_TEST_SELF_CHILD_MAIN_H_
#define SANDBOX_WIN_SRC_TEST_SELF_CHILD_MAIN_H_

#include <windows.h>

#include <cwchar>
#include <string>

#include "gtest/gtest.h"

namespace sandbox::test {

// With CHILD_SWITCH on the command line this process is a child: it runs
// RUN_CHILD with the text after the switch. Otherwise it runs the tests.
template <typename RunChild>
int TestsOrChildMain(int argc, char** argv, const wchar_t* child_switch, RunChild run_child) {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t child = command_line.find(child_switch);
  if (child != std::wstring::npos) {
    return run_child(command_line.substr(child + std::wcslen(child_switch)));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_SELF_CHILD_MAIN_H_
