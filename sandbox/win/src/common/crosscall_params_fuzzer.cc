#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sandbox/win/src/common/crosscall_params.h"

// The input is a channel as a child leaves it. A request the broker accepts
// has every parameter inside its private copy, and the parameters it extracts
// repack into a request of the same shape.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto params = std::make_unique<sandbox::CrossCallParams>();
  if (!params->CopyValidated(data, size)) return 0;
  if (params->total_size() > size) std::abort();
  sandbox::IpcArgs args;
  if (!sandbox::ExtractParams(params.get(), &args)) return 0;
  if (args.count != params->count()) std::abort();

  sandbox::IpcInParam in[sandbox::kMaxIpcParams];
  for (size_t i = 0; i < args.count; ++i) {
    const sandbox::IpcArg& arg = args.args[i];
    in[i].type = arg.type;
    switch (arg.type) {
      case sandbox::kWideStringParam:
        in[i].data = arg.text.data();
        in[i].size = arg.text.size() * sizeof(wchar_t);
        break;
      case sandbox::kUint32Param:
        in[i].data = &arg.number;
        in[i].size = sizeof(arg.number);
        break;
      case sandbox::kPointerParam:
        in[i].data = &arg.address;
        in[i].size = sizeof(arg.address);
        break;
      case sandbox::kInOutParam:
        if (arg.buffer < params->data() ||
            arg.buffer + arg.size > params->data() + params->total_size()) {
          std::abort();
        }
        in[i].data = arg.buffer;
        in[i].size = arg.size;
        break;
      default:
        std::abort();
    }
  }
  alignas(8) uint8_t repacked[sandbox::kMaxChannelSize] = {};
  sandbox::PackedRequest packed;
  // Packing aligns each parameter, so a tightly packed request may need more room.
  if (sandbox::PackRequest(repacked, sizeof(repacked), static_cast<sandbox::IpcTag>(params->tag()),
                           in, args.count, &packed) != sandbox::kOk) {
    return 0;
  }
  auto again = std::make_unique<sandbox::CrossCallParams>();
  if (!again->CopyValidated(repacked, sizeof(repacked))) std::abort();
  if (again->count() != params->count() || again->tag() != params->tag()) std::abort();
  for (size_t i = 0; i < args.count; ++i) {
    if (again->slot(i).size != params->slot(i).size) std::abort();
  }
  return 0;
}
