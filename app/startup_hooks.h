// Process-wide hooks installed at start-up: out of memory and Abseil's fatal
// raw-logging path.
#ifndef APP_STARTUP_HOOKS_H_
#define APP_STARTUP_HOOKS_H_

#include <cstddef>

namespace app {

// Sets the allocation-failure handler for operator new and, with new mode 1,
// for the runtime library's own allocation functions.
void InstallOutOfMemoryHandler();

// The handler itself: releases the allocator's reservation and asks for a
// retry (1), or ends the process as out of memory with SIZE.
int OnNoMemory(size_t size);

// Abseil's fatal messages become "NOTREACHED hit. <message>" at Abseil's file
// and line. Installed only when no hook is installed yet.
void InstallAbseilAbortHook();

}  // namespace app

#endif  // APP_STARTUP_HOOKS_H_
