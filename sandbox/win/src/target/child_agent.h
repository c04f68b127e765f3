// The child's side of the interceptions it applies itself: as each module is
// mapped, a module listed for unloading is unmapped again and export-table
// entries listed for the module are redirected to their interceptors.
#ifndef SANDBOX_WIN_SRC_TARGET_CHILD_AGENT_H_
#define SANDBOX_WIN_SRC_TARGET_CHILD_AGENT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sandbox {

// The export name recorded in the mapped image at BASE (SIZE bytes); empty
// when the headers do not hold one inside the view.
std::string_view ImageExportName(const uint8_t* base, size_t size);

// The address of kernel32's first mapping in this child, 0 until then.
uint64_t ChildKernel32Base();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_CHILD_AGENT_H_
