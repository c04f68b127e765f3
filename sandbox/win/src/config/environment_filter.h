// The environment of a child whose configuration filters it: only the
// variables a sandboxed process needs, the crash handler's pipe among them.
#ifndef SANDBOX_WIN_SRC_CONFIG_ENVIRONMENT_FILTER_H_
#define SANDBOX_WIN_SRC_CONFIG_ENVIRONMENT_FILTER_H_

#include <string>

namespace sandbox {

// BLOCK is a system environment block (NUL-terminated entries, then a NUL).
// Keeps, in order, the entries whose whole name is one of the kept names
// (case-sensitive); the result is a block of the same form.
std::wstring FilterEnvironmentBlock(const wchar_t* block);

// The filtered block of this process's environment.
std::wstring FilteredEnvironment();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_ENVIRONMENT_FILTER_H_
