// What the browser side reads of a running sandboxed child's memory. The
// executable and ntdll sit at the same base in the browser and its children,
// so the browser's own addresses name the child's.
#ifndef TESTING_STRATA_STANDIN_CHILD_MEMORY_H_
#define TESTING_STRATA_STANDIN_CHILD_MEMORY_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// The first SIZE bytes of ntdll's export NAME in PROCESS, as lowercase hex;
// empty when the export or the read fails.
std::string ReadChildStub(HANDLE process, const char* name, size_t size);

struct ThunkAreaFound {
  uint64_t area;         // address of the 32-byte header
  uint64_t reservation;  // base of the allocation holding it
  uint32_t thunk_count;
  std::vector<std::string> thunks;  // first 32 bytes of each thunk, as hex
};

// Every thunk area header in PROCESS: in private committed execute-read
// memory, a header whose base field holds its own address and whose sizes fit
// inside its region.
std::vector<ThunkAreaFound> FindChildThunkAreas(HANDLE process);

}  // namespace standin

#endif  // TESTING_STRATA_STANDIN_CHILD_MEMORY_H_
