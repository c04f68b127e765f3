// The target side of the sandbox as the main library sees it in a sandboxed
// child. The table crosses the module boundary, so the slot order is fixed
// and no virtual destructor is declared; the object belongs to the
// executable and lives as long as the process, so there is no deleting slot.
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_SERVICES_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_SERVICES_H_

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/sandbox_types.h"
#include "sandbox/win/src/target/process_state.h"

namespace sandbox {

// Bytes the broker handed this child; they live as long as the process.
struct DelegateData {
  const uint8_t* data;
  size_t size;
};

class TargetServices {
 public:
  virtual SandboxResult Init() = 0;  // slot 0
  // Null when there is none. A pointer rather than a record by value: the
  // two compilers return records by value differently.
  virtual const DelegateData* GetDelegateData() = 0;  // slot 1
  // Never returns on failure: the process ends with a code of 7006-7013.
  virtual void LowerPrivileges() = 0;     // slot 2
  virtual ProcessStateValue State() = 0;  // slot 3

 protected:
  ~TargetServices() = default;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_SERVICES_H_
