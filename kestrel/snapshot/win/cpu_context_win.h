// Turns the system's context records into the portable CPU contexts.
#ifndef KESTREL_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_
#define KESTREL_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_

#include <windows.h>

#include "kestrel/snapshot/cpu_context.h"

namespace kestrel {

// Takes only the register groups that the record's flags say are present.
void InitializeX64Context(const CONTEXT& context, CPUContextX86_64* out);
void InitializeX86Context(const WOW64_CONTEXT& context, CPUContextX86* out);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_
