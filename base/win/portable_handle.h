// HANDLE for code that only stores and converts handle values (the pipe
// messages, the handler's command line), so that it also builds without the
// system headers, as the fuzz targets do.
#ifndef BASE_WIN_PORTABLE_HANDLE_H_
#define BASE_WIN_PORTABLE_HANDLE_H_

#ifdef _WIN32
#include <windows.h>
#else
using HANDLE = void*;  // the system's type
#endif

#endif  // BASE_WIN_PORTABLE_HANDLE_H_
