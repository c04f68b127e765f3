// Closes, in a sandboxed child about to lower its token, the kernel objects
// its configuration names: they were opened before the sandbox could
// intervene and would outlive the lockdown.
#ifndef SANDBOX_WIN_SRC_TARGET_HANDLE_CLOSER_H_
#define SANDBOX_WIN_SRC_TARGET_HANDLE_CLOSER_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/common/target_variables.h"

namespace sandbox {

// Application Verifier's handle checks stop the process at closes of handles
// it saw opened elsewhere; with it loaded the closer stands aside.
inline constexpr wchar_t kHandleCloserSkipModule[] = L"verifier.dll";

// The kind under which a handle of TYPE and NAME is closed, if any enabled
// kind selects it. NAME matters only for sections and files.
std::optional<CloseKind> SelectHandleToClose(std::wstring_view type, std::wstring_view name,
                                             const HandleCloserSettings& settings);

// Offsets in the header of an x64 system heap.
struct HeapHeaderLayout {
  static constexpr size_t kSegmentSignature = 0x10;
  static constexpr size_t kHeap = 0x28;  // the heap the segment belongs to
  static constexpr size_t kFlags = 0x70;
  static constexpr size_t kEncodeFlagMask = 0x7C;
  static constexpr size_t kSize = 0x80;
};
// True for the header of the Windows subsystem's port heap at ADDRESS;
// HEADER holds HeapHeaderLayout::kSize bytes read from there.
bool IsPortHeapHeader(const uint8_t* header, uintptr_t address);

class HandleCloser {
 public:
  // SKIP_MODULE: when loaded, Run does nothing and succeeds.
  explicit HandleCloser(const HandleCloserSettings& settings,
                        const wchar_t* skip_module = kHandleCloserSkipModule);
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser();

  // Closes every selected handle. False on the first failure (the last error
  // tells why). PORTS_CLOSED is set when ports to the Windows subsystem went.
  bool Run(bool* ports_closed);

  // Closes HANDLE; for a file, puts a copy of the dummy event at its value so
  // that a stale use of the value fails on an unrelated object rather than
  // reaching whatever is opened next.
  bool CloseAndRefill(HANDLE handle, bool refill);

 private:
  bool ReleasePortHeap();

  struct Config {
    bool handle_closer_enabled;
  };
  const Config config_;
  const HandleCloserSettings settings_;
  const wchar_t* const skip_module_;
  base::win::ScopedHandle dummy_event_;
  bool port_heap_released_ = false;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_HANDLE_CLOSER_H_
