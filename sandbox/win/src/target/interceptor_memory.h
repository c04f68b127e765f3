// Whether the interceptors may touch a caller's memory: they read the
// caller's arguments and write the broker's answers into its buffers, and a
// bad pointer must fail the call rather than fault inside it. Loader-time
// code: ntdll only through the NT function table.
#ifndef SANDBOX_WIN_SRC_TARGET_INTERCEPTOR_MEMORY_H_
#define SANDBOX_WIN_SRC_TARGET_INTERCEPTOR_MEMORY_H_

#include <cstddef>

namespace sandbox {

// SIZE bytes at ADDRESS are committed and readable (writable).
bool Readable(const void* address, size_t size);
bool Writable(const void* address, size_t size);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_INTERCEPTOR_MEMORY_H_
