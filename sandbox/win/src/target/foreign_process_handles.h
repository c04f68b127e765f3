// The handles of this process that name another process or a thread of one:
// with either a child could write into, or run code in, what it names. Under
// Wine a child started without explicit standard handles is given its
// parent's, and the invalid value among them (that of the current-process
// pseudo handle) becomes a full-access handle to the parent.
#ifndef SANDBOX_WIN_SRC_TARGET_FOREIGN_PROCESS_HANDLES_H_
#define SANDBOX_WIN_SRC_TARGET_FOREIGN_PROCESS_HANDLES_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace sandbox {

// This process's open handle values; null when the system cannot say.
std::optional<std::vector<uint32_t>> OwnHandleValues();

// The values of process handles not to this process and of thread handles
// not to one of its threads; null when the handles cannot be listed. A
// handle whose process cannot be told counts as foreign.
std::optional<std::vector<uint32_t>> FindForeignProcessHandles();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_FOREIGN_PROCESS_HANDLES_H_
