// A loaded module's full path, however long.
#ifndef BASE_WIN_MODULE_PATH_H_
#define BASE_WIN_MODULE_PATH_H_

#include <windows.h>

#include <string>

namespace base::win {

// MODULE's full path (null: the executable); empty on failure, with the
// system error in GetLastError().
std::wstring GetModulePath(HMODULE module);

}  // namespace base::win

#endif  // BASE_WIN_MODULE_PATH_H_
