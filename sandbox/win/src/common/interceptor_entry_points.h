// This executable's entry point for each interceptor id, and the table of
// unpatched entry points the broker fills in a child (the child agent adds
// the ones of export-table redirections).
#ifndef SANDBOX_WIN_SRC_COMMON_INTERCEPTOR_ENTRY_POINTS_H_
#define SANDBOX_WIN_SRC_COMMON_INTERCEPTOR_ENTRY_POINTS_H_

#include <cstdint>

#include "sandbox/win/src/common/interception.h"

namespace sandbox {

extern uint64_t g_saved_entry_points[kInterceptorSlotCount];
static_assert(sizeof(uint64_t) * kInterceptorSlotCount == 320);

// The address a patch of ID jumps to; 0 for an id without an interceptor.
uint64_t InterceptorEntryAddress(InterceptorId id);

inline uint64_t SavedEntryPoint(InterceptorId id) {
  return static_cast<const volatile uint64_t*>(g_saved_entry_points)[id];
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_INTERCEPTOR_ENTRY_POINTS_H_
