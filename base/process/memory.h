// Ending the process as out of memory.
#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

#include <cstddef>

namespace base {

// The exception with which an out-of-memory process ends.
constexpr unsigned long kOomExceptionCode = 0xE0000008;

// Stores the size, raises 0xE0000008 (non-continuable) with the size and the
// total and available commit, and terminates if that returns.
[[noreturn]] void TerminateBecauseOutOfMemory(size_t size);

// The size given to the last TerminateBecauseOutOfMemory, for crash analysis.
size_t GetOomRequestedSize();

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
