// The broker's alive mutex: owned for the whole life of the broker process,
// so that a child waiting on its copy sees it abandoned only when the broker
// has gone.
#ifndef SANDBOX_WIN_SRC_BROKER_ALIVE_MUTEX_H_
#define SANDBOX_WIN_SRC_BROKER_ALIVE_MUTEX_H_

#include <windows.h>

namespace sandbox {

// Created on first use and never closed; null if it cannot be created.
// A mutex is owned by a thread, not a process, and is abandoned when that
// thread ends. The creating caller may be a short-lived thread, so the
// mutex is created and held by a parked thread of its own that lasts until
// the process ends.
HANDLE GetBrokerAliveMutex();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_ALIVE_MUTEX_H_
