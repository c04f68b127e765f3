// Packing a request into a channel (child side) and taking it apart again
// (broker side). The broker treats every byte of the channel as hostile: it
// copies the request once, re-checks the copy and reads only the copy.
// No OS calls here, so the checks can be fuzzed.
#ifndef SANDBOX_WIN_SRC_COMMON_CROSSCALL_PARAMS_H_
#define SANDBOX_WIN_SRC_COMMON_CROSSCALL_PARAMS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox/win/src/common/ipc_layout.h"
#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/policy_engine.h"
#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

// One parameter as the child hands it to the packer.
struct IpcInParam {
  ParamType type = kInvalidParam;
  const void* data = nullptr;
  size_t size = 0;
};

// Where the packer put each parameter, for copying in/out buffers back.
struct PackedRequest {
  uint32_t offsets[kMaxIpcParams] = {};
};

// Writes a request into BUFFER (a channel of CHANNEL_SIZE bytes). kNoSpace
// when a parameter does not fit, kBadParams for a count outside 1..9 or an
// invalid type.
SandboxResult PackRequest(uint8_t* buffer, size_t channel_size, IpcTag tag,
                          const IpcInParam* params, size_t count, PackedRequest* packed);

// The broker's private copy of one request.
class CrossCallParams {
 public:
  // Copies the request out of CHANNEL and validates the copy; false for a
  // malformed request, which must then be refused.
  bool CopyValidated(const uint8_t* channel, size_t channel_size);

  uint32_t tag() const { return tag_; }
  bool has_in_out() const { return in_out_ == 1; }
  size_t count() const { return count_; }
  size_t total_size() const { return total_size_; }
  ParamSlot slot(size_t index) const;
  uint8_t* data() { return copy_; }
  const uint8_t* data() const { return copy_; }

 private:
  alignas(8) uint8_t copy_[kMaxChannelSize];
  uint32_t tag_ = 0;
  uint32_t in_out_ = 0;
  size_t count_ = 0;
  size_t total_size_ = 0;
};

// A parameter converted for a handler.
struct IpcArg {
  ParamType type = kInvalidParam;
  std::wstring text;          // kWideStringParam; may hold NULs, which handlers must refuse
  uint32_t number = 0;        // kUint32Param
  uint64_t address = 0;       // kPointerParam: an address in the child
  uint8_t* buffer = nullptr;  // kInOutParam: inside the private copy; not aligned
  uint32_t size = 0;          // kInOutParam
};

struct IpcArgs {
  size_t count = 0;
  IpcArg args[kMaxIpcParams];
};

// False when a size does not match its type (odd string, number not 4
// bytes, address not 8 bytes).
bool ExtractParams(CrossCallParams* params, IpcArgs* args);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_CROSSCALL_PARAMS_H_
